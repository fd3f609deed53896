// The host database: entries and their shared values, the configuration
// text reader and value parsers, entry evaluation, templates and loading.

#include "readfile.h"

#include "hash.h"
#include "hwaddr.h"
#include "lookup.h"
#include "netboot.h"
#include "pool.h"
#include "report.h"
#include "settings.h"
#include "tzone.h"
#include "wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unordered_map>
#include <vector>

// ---------------------------------------------------------------------------
// Character classes of the POSIX locale; octets above 127 belong to none.
// Own functions keep negative char values away from <cctype>.

static bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

static bool is_alpha(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static bool is_alnum(int c)
{
    return is_alpha(c) || is_digit(c);
}

int hex_value(int c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An internal consistency check that stays on in every build type.
[[noreturn]] static void check_failed(const char *text, const char *file, int line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s:%d: assertion \"%s\" failed\n", progname, file, line, text);
    std::abort();
}
#define CHECK(expression)                                                                      \
    do {                                                                                       \
        if (!(expression))                                                                     \
            check_failed(#expression, __FILE__, __LINE__);                                     \
    } while (0)

// ---------------------------------------------------------------------------
// Entries and shared values.

const hw_type_name hw_type_names[hw_type_name_count] = {
    {"ethernet", 1}, {"ethernet3", 2}, {"ether", 1}, {"ether3", 2},  {"ieee802", 6},
    {"tr", 6},       {"token-ring", 6}, {"pronet", 4}, {"chaos", 5},   {"arcnet", 7},
    {"ax.25", 3},    {"direct", 0},    {"serial", 0}, {"slip", 0},    {"ppp", 0},
};

// Entries, shared values and list nodes are small and a large database has
// millions of them: blocks of up to small_block_limit octets come from one
// pool per multiple of 8 octets, larger ones from the allocator.
namespace {

constexpr std::size_t block_step = 8;
constexpr std::size_t small_block_limit = 256;
constexpr std::size_t size_class_count = small_block_limit / block_step;
thread_local block_pool small_blocks[size_class_count];

block_pool *pool_for(std::size_t size)
{
    if (size > small_block_limit)
        return nullptr;
    const std::size_t index = size ? (size - 1) / block_step : 0;
    block_pool &pool = small_blocks[index];
    pool.block_size = (index + 1) * block_step;
    return &pool;
}

}  // namespace

void *zalloc_or_die(std::size_t size)
{
    block_pool *pool = pool_for(size);
    void *block = pool ? pool_take(*pool) : std::calloc(1, size);
    if (!block)
        fatal_report("malloc() failure -- exiting");
    return block;
}

void release_block(void *block, std::size_t size)
{
    if (block_pool *pool = pool_for(size))
        pool_give(*pool, block);
    else
        std::free(block);
}

void release_addr_list(in_addr_list *list)
{
    if (list && --list->linkcount == 0)
        release_block(list, sizeof(in_addr_list) + list->addrcount * sizeof(in_addr_t));
}

void release_string(shared_string *string)
{
    if (string && --string->linkcount == 0)
        release_block(string, sizeof(shared_string) + std::strlen(string->text) + 1);
}

void release_bindata(shared_bindata *block)
{
    if (block && --block->linkcount == 0)
        release_block(block, sizeof(shared_bindata) + block->length);
}

void release_host(void *entry)
{
    auto *hostptr = static_cast<host_entry *>(entry);
    if (!hostptr)
        return;
    CHECK(hostptr->linkcount > 0);
    if (--hostptr->linkcount > 0)
        return;
    release_string(hostptr->host_name);
    release_values(hostptr->values);
    release_block(hostptr, sizeof(host_entry));
}

void release_values(host_values *values)
{
    if (!values || --values->linkcount > 0)
        return;
    // Null pointers are skipped by the release functions: flags are not read.
    for (const host_field &row : host_fields) {
        if (row.string)
            release_string(values->*row.string);
        else if (row.list)
            release_addr_list(values->*row.list);
        else if (row.block)
            release_bindata(values->*row.block);
    }
    release_block(values, sizeof(host_values));
}

host_values *own_values(host_entry *entry)
{
    host_values *values = entry->values;
    if (values && values->linkcount == 1)
        return values;
    auto *copy = static_cast<host_values *>(zalloc_or_die(sizeof(host_values)));
    if (values) {
        *copy = *values;
        for (const host_field &row : host_fields) {
            if (row.string && copy->*row.string)
                (copy->*row.string)->linkcount++;
            else if (row.list && copy->*row.list)
                (copy->*row.list)->linkcount++;
            else if (row.block && copy->*row.block)
                (copy->*row.block)->linkcount++;
        }
        release_values(values);
    }
    copy->linkcount = 1;
    entry->values = copy;
    return copy;
}

shared_string *make_shared_string(const char *text)
{
    std::size_t length = strnlen(text, value_buffer_size - 1);
    auto *string = static_cast<shared_string *>(zalloc_or_die(sizeof(shared_string) + length + 1));
    string->linkcount = 1;
    std::memcpy(string->text, text, length);
    string->text[length] = '\0';
    return string;
}

// ---------------------------------------------------------------------------
// Warnings for the configuration checker.

bool reader_warnings = false;
static thread_local char entry_buffer[entry_buffer_size];
entry_stored_fn entry_stored_hook = nullptr;
template_used_fn template_used_hook = nullptr;

namespace {

// For messages only: the entry and the symbol being evaluated, and where
// that symbol begins.
// A copy: a refused entry is freed while later reports may still ask.
thread_local char current_entry_name[value_buffer_size] = "";
// "T", a sign and ten digits.
thread_local char current_symbol_text[1 + 1 + 10 + 1];
thread_local const char *current_symbol_at = nullptr;
thread_local char warning_value[value_buffer_size] = "";
// The value the symbol being evaluated gave, where it is a number or one
// address, for a warning about text after it.
thread_local char value_used[value_buffer_size] = "";
// Set by take_number when the digits ran past 32 bits.
thread_local bool number_cut = false;
// Set while an entry's own address (ip=) is read: a part too large for its
// place refuses it, since the cut address is another host's. Set again by
// take_inet_address when that is why it failed.
thread_local bool refuse_cut_address = false;
thread_local bool address_refused_as_cut = false;
// While deferred reports are given again, where each was made.
thread_local const reading_position *replayed_position = nullptr;

// snprintf's "%s", cut at the buffer's end, without the formatter: this runs
// several times for every entry of a load.
template <std::size_t size> void copy_text(char (&buffer)[size], const char *text)
{
    const std::size_t length = strnlen(text, size - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

void set_symbol(const char *symbol, const char *at)
{
    copy_text(current_symbol_text, symbol);
    current_symbol_at = at;
}

[[gnu::format(printf, 2, 3)]] void warn(const char *value, const char *format, ...)
{
    if (!reader_warnings)
        return;
    char text[report_buffer_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::snprintf(warning_value, sizeof warning_value, "%s", value);
    log_report_as(report_kind::warning, 4, "%s", text);
    warning_value[0] = '\0';
}

void warn_rule(const char *value, const char *message)
{
    const char *second = std::strchr(message, '\n');
    if (!second) {
        warn(value, "%s", message);
        return;
    }
    warn(value, "%.*s", static_cast<int>(second - message), message);
    if (reader_warnings)
        log_report_as(report_kind::hint, 6, "%s", second + 1);
}

// Written text for a message: at most this many characters of it.
constexpr int shown_text = 40;
int shown_length(const char *start, const char *end)
{
    return static_cast<int>(std::min<std::ptrdiff_t>(end - start, shown_text));
}

}  // namespace

// ---------------------------------------------------------------------------
// Cutting the file into entries.

static thread_local int scan_entry_line_of_thread = 0;
static thread_local int scan_next_line_of_thread = 1;
int &thread_scan_entry_line()
{
    return scan_entry_line_of_thread;
}
int &thread_scan_next_line()
{
    return scan_next_line_of_thread;
}

// For each character kept of the entry being cut, how many of the file's
// line breaks within the entry came before it, so that a symbol's own line
// can be told.
namespace {
thread_local std::uint32_t entry_line_of[entry_buffer_size];
thread_local std::uint32_t entry_breaks_seen = 0;
thread_local bool scan_in_entry = false;
}  // namespace

static int read_char(std::FILE *stream)
{
    // Only this thread reads the stream: its lock would be taken for every
    // character of a file that may hold a million entries.
    int c = getc_unlocked(stream);
    if (c == '\n') {
        scan_next_line++;
        if (scan_in_entry)
            entry_breaks_seen++;
    }
    return c;
}

void scan_entry(std::FILE *stream, char *buffer, std::size_t *size)
{
    const std::size_t capacity = *size;
    if (capacity == 0) {
        *size = 0;
        return;
    }
    std::size_t count = 0;
    bool started = false;
    enum { start, text, quoted, after_colon } state = start;

    // Stores one character while there is room. The characters of an entry
    // too long for the buffer are read on to its real end but not kept, so
    // that its tail is never taken for an entry of its own.
    bool too_long = false;
    auto store = [&](int c) {
        if (count < capacity - 1) {
            if (count < entry_buffer_size)
                entry_line_of[count] = entry_breaks_seen;
            buffer[count++] = static_cast<char>(c);
        } else {
            too_long = true;
        }
    };
    entry_breaks_seen = 0;

    if (capacity > 1) {
        for (;;) {
            int c = read_char(stream);
            if (state == start) {
                if (c == EOF)
                    break;
                if (is_space(c))
                    continue;
                if (c == '#') {
                    do
                        c = read_char(stream);
                    while (c != '\n' && c != EOF);
                    if (c == EOF)
                        break;
                    continue;
                }
                if (!started) {
                    started = true;
                    scan_in_entry = true;
                    // Reports from here on are about this entry.
                    current_entry_name[0] = '\0';
                    set_symbol("", nullptr);
                    scan_entry_line = scan_next_line;
                }
                std::ungetc(c, stream);
                state = text;
                continue;
            }
            if (c == EOF)
                break;
            if (state == text) {
                if (c == '\n')
                    break;
                if (c == '\\') {
                    c = read_char(stream);
                    if (c == EOF)
                        break;
                    store(c);
                    continue;
                }
                if (c == '"')
                    state = quoted;
                else if (c == ':')
                    state = after_colon;
                store(c);
            } else if (state == quoted) {
                if (c == '\\') {
                    c = read_char(stream);
                    if (c == EOF)
                        break;
                } else if (c == '"') {
                    state = text;
                }
                store(c);
            } else {  // after_colon
                if (c == '\n')
                    break;
                if (is_space(c))
                    continue;
                if (c == '\\') {
                    c = read_char(stream);
                    if (c == EOF)
                        break;
                    if (c == '\n') {
                        state = start;
                        continue;
                    }
                }
                state = text;
                store(c);
            }
        }
    }
    scan_in_entry = false;
    buffer[count] = '\0';
    if (too_long) {
        // Named as the evaluator will name it, and told at the line where
        // it is cut, for the checker.
        const char *name = buffer;
        std::size_t room = sizeof current_entry_name;
        take_string(&name, current_entry_name, &room);
        current_symbol_at = buffer + count - 1;
        log_report_as(report_kind::warning, 3, "entry too long at line %d", scan_entry_line);
    }
    *size = count;
}

reading_position reading_now()
{
    if (replayed_position)
        return *replayed_position;
    int line = scan_entry_line;
    const char *at = current_symbol_at;
    if (at && at >= entry_buffer && at < entry_buffer + entry_buffer_size)
        line += static_cast<int>(entry_line_of[at - entry_buffer]);
    return {current_entry_name, current_symbol_text, line, warning_value};
}

// ---------------------------------------------------------------------------
// Value parsers. A cursor always points into a NUL-terminated entry text and
// never moves past its terminating NUL.

char *take_string(const char **cursor, char *buffer, std::size_t *size)
{
    const std::size_t capacity = *size;
    if (capacity == 0)
        return buffer;
    const char *p = *cursor;
    std::size_t count = 0;
    bool quoting = false;
    while (count < capacity - 1 && *p) {
        if (*p == ':' && !quoting)
            break;
        if (*p == '"') {
            quoting = !quoting;
            p++;
            continue;
        }
        if (*p == '\\') {
            p++;
            if (!*p)
                break;
        }
        buffer[count++] = *p++;
    }
    while (count > 0 && is_space(static_cast<unsigned char>(buffer[count - 1])))
        count--;
    buffer[count] = '\0';
    *cursor = p;
    *size = count;
    return buffer + count;
}

shared_string *take_shared_string(const char **cursor)
{
    char text[value_buffer_size];
    std::size_t length = sizeof text;
    take_string(cursor, text, &length);
    return make_shared_string(text);
}

// Texts, address lists and whole values blocks that many entries write out
// (the same boot file or servers on every line of a table without
// templates, the values of the hosts of one template) are kept once while a
// file is read: the reader hands out another link to the value it made for
// an equal one, as tc= does for a template's. Each set holds one link on
// every value it knows and drops them all when the load is over, so a value
// no entry kept goes then.
namespace {

thread_local bool interning = false;

// FNV-1a over octets, as the key indexes mix theirs.
std::uint64_t mix_octets(std::uint64_t h, const std::uint8_t *octets, std::size_t length)
{
    for (std::size_t i = 0; i < length; i++)
        h = (h ^ octets[i]) * 0x100000001b3ull;
    return h;
}

constexpr std::uint64_t key_seed = 0xcbf29ce484222325ull;

// An open-addressed set of values, a power of two in size or empty, grown
// when half full.
template <typename T> struct intern_set {
    std::vector<T *> slots;
    std::size_t used = 0;
};

template <typename T, typename Same>
T *&probe(intern_set<T> &set, std::uint64_t hash, Same same)
{
    const std::size_t mask = set.slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash ^ (hash >> 32)) & mask;
    while (set.slots[i] && !same(set.slots[i]))
        i = (i + 1) & mask;
    return set.slots[i];
}

// Where the value that same matches is, or the empty slot where it would go.
template <typename T, typename HashOf, typename Same>
T *&intern_slot(intern_set<T> &set, std::uint64_t hash, Same same, HashOf hash_of)
{
    if ((set.used + 1) * 2 > set.slots.size()) {
        intern_set<T> bigger;
        bigger.slots.assign(set.slots.empty() ? 256 : set.slots.size() * 2, nullptr);
        bigger.used = set.used;
        for (T *value : set.slots)
            if (value)
                probe(bigger, hash_of(value), [](const T *) { return false; }) = value;
        set = std::move(bigger);
    }
    return probe(set, hash, same);
}

// Puts value in the empty slot found for it, with the set's own link.
template <typename T> T *keep_interned(intern_set<T> &set, T *&slot, T *value)
{
    slot = value;
    value->linkcount++;
    set.used++;
    return value;
}

template <typename T, typename Release> void drop_interned(intern_set<T> &set, Release release)
{
    for (T *value : set.slots)
        release(value);
    set = intern_set<T>{};
}

thread_local intern_set<shared_string> interned_texts;
thread_local intern_set<in_addr_list> interned_lists;
thread_local intern_set<host_values> interned_values;

std::uint64_t text_hash(std::string_view text)
{
    return mix_octets(key_seed, reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

std::uint64_t list_hash(const in_addr_t *addresses, std::size_t count)
{
    return mix_octets(key_seed ^ count, reinterpret_cast<const std::uint8_t *>(addresses),
                      count * sizeof(in_addr_t));
}

// Blocks are equal when every octet after the link count is: the shared
// values in them are then the same values.
constexpr std::size_t values_key_offset = offsetof(host_values, vendor_magic);
static_assert(sizeof(host_values) % 8 == 0 && values_key_offset == 4);

std::uint64_t values_hash(const host_values *values)
{
    return mix_octets(key_seed, reinterpret_cast<const std::uint8_t *>(values) + values_key_offset,
                      sizeof(host_values) - values_key_offset);
}

bool same_values(const host_values *a, const host_values *b)
{
    return std::memcmp(reinterpret_cast<const char *>(a) + values_key_offset,
                       reinterpret_cast<const char *>(b) + values_key_offset,
                       sizeof(host_values) - values_key_offset) == 0;
}

}  // namespace

shared_string *take_interned_string(const char **cursor)
{
    if (!interning)
        return take_shared_string(cursor);
    char text[value_buffer_size];
    std::size_t length = sizeof text;
    take_string(cursor, text, &length);
    shared_string *&slot = intern_slot(
        interned_texts, text_hash(text),
        [&](const shared_string *s) { return std::string_view(text) == s->text; },
        [](const shared_string *s) { return text_hash(s->text); });
    if (!slot)
        return keep_interned(interned_texts, slot, make_shared_string(text));
    slot->linkcount++;
    return slot;
}

namespace {

// What a load shares beside the interned blocks: one empty block that every
// entry starts with, and the block the last template gave a host that had
// set no value of its own before tc=. The hosts of one template take that
// block with one link, rather than a copy of it field by field that
// interning would then find equal to it.
struct template_result {
    const host_entry *from;
    host_values *values;
    host_flags flags;  // the flags that came with it
};
thread_local host_values *empty_values = nullptr;
thread_local template_result last_template_result{};
thread_local const host_values *last_interned = nullptr;

void forget_template_result()
{
    release_values(last_template_result.values);
    last_template_result = {};
}

void start_entry_values(host_entry *entry)
{
    if (empty_values) {
        entry->values = empty_values;
        empty_values->linkcount++;
    } else {
        own_values(entry);
    }
}

bool values_untouched(const host_entry *entry)
{
    return empty_values && entry->values == empty_values;
}

host_values *template_result_for(const host_entry *from, host_flags *flags)
{
    if (!last_template_result.values || last_template_result.from != from)
        return nullptr;
    *flags = last_template_result.flags;
    return last_template_result.values;
}

void keep_template_result(const host_entry *from, host_values *values, host_flags flags)
{
    forget_template_result();
    if (!interning)
        return;
    values->linkcount++;
    last_template_result = {from, values, flags};
}

}  // namespace

void intern_values(host_entry *entry)
{
    host_values *values = entry->values;
    if (!interning || !values || values == last_interned)
        return;
    host_values *&slot = intern_slot(
        interned_values, values_hash(values),
        [&](const host_values *v) { return same_values(v, values); }, values_hash);
    if (!slot) {
        keep_interned(interned_values, slot, values);
    } else if (slot != values) {
        if (last_template_result.values == values) {
            // The next hosts of the template take the interned block at once.
            slot->linkcount++;
            release_values(values);
            last_template_result.values = slot;
        }
        slot->linkcount++;
        release_values(values);
        entry->values = slot;
    }
    last_interned = entry->values;
}

void begin_interning()
{
    interning = true;
    empty_values = static_cast<host_values *>(zalloc_or_die(sizeof(host_values)));
    empty_values->linkcount = 1;
}

void end_interning()
{
    interning = false;
    drop_interned(interned_texts, release_string);
    drop_interned(interned_lists, release_addr_list);
    drop_interned(interned_values, release_values);
    forget_template_result();
    release_values(empty_values);
    empty_values = nullptr;
    last_interned = nullptr;
}

int append_generic(const char **cursor, shared_bindata **slot, std::uint8_t tag)
{
    std::uint8_t work[generic_work_size];
    std::size_t length = 0;
    const char *p = *cursor;
    work[0] = tag;
    if (*p == '"') {
        // Text: the characters and their terminating zero octet.
        char *data = reinterpret_cast<char *>(work + 2);
        std::size_t room = generic_max_data;
        take_string(&p, data, &room);
        length = room + 1;
    } else {
        while (length < generic_max_data) {
            if (take_hex_octet(&p, &work[2 + length]) < 0)
                break;
            length++;
            if (*p == '.')
                p++;
        }
    }
    *cursor = p;
    if (*p != ':')
        return -1;
    work[1] = static_cast<std::uint8_t>(length);

    const std::size_t old_length = *slot ? (*slot)->length : 0;
    const std::size_t new_length = old_length + 2 + length;
    auto *block =
        static_cast<shared_bindata *>(zalloc_or_die(sizeof(shared_bindata) + new_length));
    block->linkcount = 1;
    block->length = static_cast<std::uint32_t>(new_length);
    if (old_length)
        std::memcpy(block->data, (*slot)->data, old_length);
    std::memcpy(block->data + old_length, work, 2 + length);
    release_bindata(*slot);
    *slot = block;
    return 0;
}

bool is_host_name(const char *text)
{
    const char *p = text;
    for (;;) {
        // One label: a letter, then letters, digits and '-', ending in a
        // letter or a digit.
        if (!is_alpha(static_cast<unsigned char>(*p)))
            return false;
        char last = *p++;
        while (is_alnum(static_cast<unsigned char>(*p)) || *p == '-')
            last = *p++;
        if (last == '-')
            return false;
        if (*p == '\0')
            return true;
        if (*p != '.')
            return false;
        p++;
    }
}

void next_field(const char **cursor)
{
    const char *p = *cursor;
    while (*p && *p != ':')
        p++;
    if (*p == ':')
        p++;
    *cursor = p;
}

void skip_blanks(const char **cursor)
{
    const char *p = *cursor;
    while (is_space(static_cast<unsigned char>(*p)))
        p++;
    *cursor = p;
}

void fold_lower(char *text)
{
    for (; *text; text++)
        if (*text >= 'A' && *text <= 'Z')
            *text = static_cast<char>(*text - 'A' + 'a');
}

in_addr_list *take_address_list(const char **cursor)
{
    in_addr_t addresses[max_addresses];
    std::size_t count = 0;
    const char *p = *cursor;
    while (count < max_addresses) {
        while (is_space(static_cast<unsigned char>(*p)) || *p == ',')
            p++;
        if (!*p)
            break;
        if (take_inet_address(&p, &addresses[count]) < 0)
            break;
        count++;
    }
    *cursor = p;
    if (count == 0)
        return nullptr;
    in_addr_list **slot = nullptr;
    if (interning) {
        slot = &intern_slot(
            interned_lists, list_hash(addresses, count),
            [&](const in_addr_list *list) {
                return list->addrcount == count &&
                       std::memcmp(list->addr, addresses, count * sizeof(in_addr_t)) == 0;
            },
            [](const in_addr_list *list) { return list_hash(list->addr, list->addrcount); });
        if (*slot) {
            (*slot)->linkcount++;
            return *slot;
        }
    }
    auto *list = static_cast<in_addr_list *>(
        zalloc_or_die(sizeof(in_addr_list) + count * sizeof(in_addr_t)));
    list->linkcount = 1;
    list->addrcount = static_cast<std::uint32_t>(count);
    std::memcpy(list->addr, addresses, count * sizeof(in_addr_t));
    return slot ? keep_interned(interned_lists, *slot, list) : list;
}

namespace {

// Says what a numeric address written otherwise than as four decimal parts
// of 0 to 255 is read as.
bool address_part_cut(const std::uint32_t *parts, int count, bool cut)
{
    // The largest value each part may have before the packing cuts it.
    static constexpr std::uint32_t limits[4][4] = {
        {0xffffffffu},
        {0xff, 0xffffff},
        {0xff, 0xff, 0xffff},
        {0xff, 0xff, 0xff, 0xff},
    };
    for (int i = 0; i < count; i++)
        cut = cut || parts[i] > limits[count - 1][i];
    return cut;
}

void warn_address_form(const char *start, const char *end, const std::uint32_t *parts,
                       int count, bool cut, bool other_base, in_addr_t address)
{
    cut = address_part_cut(parts, count, cut);
    static const char *const counts[] = {"one part, not a dotted quad",
                                         "two parts, not a dotted quad",
                                         "three parts, not a dotted quad"};
    const char *why = cut              ? "a part too large for its place is cut"
                      : count < 4      ? counts[count - 1]
                      : other_base     ? "a part with a leading 0 is octal, with 0x hex"
                                       : nullptr;
    if (!why)
        return;
    in_addr read;
    read.s_addr = address;
    char value[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &read, value, sizeof value);
    warn(value, "\"%.*s\" is read as %s: %s", shown_length(start, end), start, value, why);
}

}  // namespace

int take_inet_address(const char **cursor, in_addr_t *address)
{
    const char *p = *cursor;
    if (is_alpha(static_cast<unsigned char>(*p))) {
        char name[value_buffer_size];
        std::size_t length = 0;
        while (length < sizeof name - 1 &&
               (is_alnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-'))
            name[length++] = *p++;
        name[length] = '\0';
        *cursor = p;
        in_addr_t found;
        int result = lookup_host_addr(name, &found);
        if (result < 0) {
            log_report_as(report_kind::warning, 3, "can not get IP addr for %s", name);
            return result;
        }
        *address = found;
        return 0;
    }

    const char *start = p;
    std::uint32_t parts[4];
    int count = 0;
    bool cut = false;
    bool other_base = false;  // a part in octal or hex
    for (;;) {
        if (!is_digit(static_cast<unsigned char>(*p)))
            return -1;
        if (p[0] == '0' && (is_digit(static_cast<unsigned char>(p[1])) || p[1] == 'x' ||
                            p[1] == 'X'))
            other_base = true;
        parts[count++] = take_number(&p);
        cut = cut || number_cut;
        if (*p != '.')
            break;
        if (count == 4)
            return -1;
        p++;
    }
    std::uint32_t value;
    switch (count) {
    case 1:
        value = parts[0];
        break;
    case 2:
        value = parts[0] << 24 | (parts[1] & 0xffffffu);
        break;
    case 3:
        value = parts[0] << 24 | (parts[1] & 0xffu) << 16 | (parts[2] & 0xffffu);
        break;
    default:
        value = parts[0] << 24 | (parts[1] & 0xffu) << 16 | (parts[2] & 0xffu) << 8 |
                (parts[3] & 0xffu);
        break;
    }
    address_refused_as_cut = refuse_cut_address && address_part_cut(parts, count, cut);
    if (address_refused_as_cut)
        return -1;
    *cursor = p;
    *address = htonl(value);
    if (reader_warnings)
        warn_address_form(start, p, parts, count, cut, other_base, *address);
    return 0;
}

static thread_local std::uint8_t parsed_hw_addr[max_hw_addr_len];

const std::uint8_t *take_hw_address(const char **cursor, int hw_type)
{
    const hw_info_row *row = hw_info_for(hw_type);
    const std::size_t length = row ? row->addr_len : 0;
    if (length == 0) {
        log_report(3, "Invalid addr type for HW addr parse");
        return nullptr;
    }
    char text[value_buffer_size];
    std::size_t size = sizeof text;
    take_string(cursor, text, &size);
    if (is_host_name(text))
        return lookup_hw_by_name(text, hw_type);

    std::uint8_t octets[max_hw_addr_len];
    const char *p = text;
    for (std::size_t i = 0; i < length && i < max_hw_addr_len; i++) {
        if (*p == '.')
            p++;
        if (take_hex_octet(&p, &octets[i]) < 0)
            return nullptr;
    }
    std::memcpy(parsed_hw_addr, octets, length);
    if (*p)
        warn(hw_addr_text(octets, static_cast<int>(length)),
             "\"%.*s\" after the %zu octets of the address (%s) is ignored",
             shown_length(p, p + std::strlen(p)), p, length, row->type_name);
    return parsed_hw_addr;
}

int take_hex_octet(const char **cursor, std::uint8_t *octet)
{
    const char *p = *cursor;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    int high = hex_value(static_cast<unsigned char>(p[0]));
    if (high < 0)
        return -1;
    int low = hex_value(static_cast<unsigned char>(p[1]));
    if (low < 0)
        return -1;
    *octet = static_cast<std::uint8_t>(high << 4 | low);
    *cursor = p + 2;
    return 0;
}

std::uint32_t take_number(const char **cursor)
{
    const char *p = *cursor;
    std::uint32_t base = 10;
    if (*p == '0') {
        p++;
        base = 8;
    }
    if (*p == 'x' || *p == 'X') {
        p++;
        base = 16;
    }
    std::uint32_t value = 0;
    number_cut = false;
    for (;; p++) {
        int digit;
        if (is_digit(static_cast<unsigned char>(*p)))
            digit = *p - '0';
        else if (base == 16 && hex_value(static_cast<unsigned char>(*p)) >= 0)
            digit = hex_value(static_cast<unsigned char>(*p));
        else
            break;
        std::uint32_t scaled;
        if (__builtin_mul_overflow(value, base, &scaled) ||
            __builtin_add_overflow(scaled, static_cast<std::uint32_t>(digit), &scaled))
            number_cut = true;
        value = value * base + static_cast<std::uint32_t>(digit);
    }
    *cursor = p;
    return value;
}

// ---------------------------------------------------------------------------
// Entry evaluation.

namespace {

constexpr bool is_symbol_row(const host_field &row)
{
    return row.symbol[0] && row.symbol[1];
}

// Two-letter symbols in strictly ascending order: each one once, and the dump
// writes them alphabetically.
constexpr bool symbols_in_order()
{
    std::size_t count = 0;
    const char *last = "";
    for (const host_field &row : host_fields) {
        if (!is_symbol_row(row))
            continue;
        if (row.symbol[2] || std::string_view(row.symbol) <= std::string_view(last))
            return false;
        last = row.symbol;
        count++;
    }
    return count == entry_symbol_count;
}
static_assert(symbols_in_order());

enum class symbol_op { set, remove, bare };

const char *symbol_message(int code)
{
    switch (code) {
    case SYM_BAD_SYNTAX:
        return "bad syntax";
    case SYM_UNKNOWN:
        return "unknown symbol";
    case SYM_BAD_INET:
        return "bad INET address";
    case SYM_BAD_HW_ADDR:
        return "bad hardware address";
    case SYM_BAD_LONG:
        return "bad longword value";
    case SYM_BAD_HW_TYPE:
        return "bad HW address type";
    case SYM_BAD_PATH:
        return "bad pathname (need leading '/')";
    default:
        return "unkown error";
    }
}

bool begins_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

int apply_generic(const char **cursor, host_entry *entry)
{
    const char *p = *cursor + 1;
    std::uint32_t n = take_number(&p);
    std::snprintf(current_symbol_text, sizeof current_symbol_text, "T%d", static_cast<int>(n));
    skip_blanks(&p);
    if (*p != '=') {
        *cursor = p;
        return SYM_BAD_SYNTAX;
    }
    p++;
    int result = append_generic(&p, &own_values(entry)->generic, static_cast<std::uint8_t>(n & 0xff));
    *cursor = p;
    if (result < 0)
        return SYM_BAD_SYNTAX;
    entry->flags |= F_generic;
    return SYM_OK;
}

int apply_hw_type(const char **cursor, host_entry *entry)
{
    skip_blanks(cursor);
    std::uint32_t type = 0;
    if (is_digit(static_cast<unsigned char>(**cursor))) {
        type = take_number(cursor);
        if (number_cut && type < static_cast<std::uint32_t>(hw_type_count))
            warn(std::to_string(type).c_str(), "the type number is cut to 32 bits: %u is used",
                 static_cast<unsigned>(type));
    } else {
        char text[value_buffer_size];
        std::size_t size = sizeof text;
        take_string(cursor, text, &size);
        char written[value_buffer_size];
        std::memcpy(written, text, size + 1);
        fold_lower(text);
        bool named = false;
        for (const hw_type_name &row : hw_type_names) {
            if (std::strcmp(text, row.keyword) == 0) {
                type = row.type;
                named = true;
                break;
            }
        }
        if (!named)
            warn("0", "\"%.*s\" is no hardware type name: type 0 is used",
                 shown_length(written, written + size), written);
    }
    if (type >= static_cast<std::uint32_t>(hw_type_count))
        return SYM_BAD_HW_TYPE;
    entry->hw_type = static_cast<std::uint8_t>(type);
    entry->flags |= F_hw_type;
    std::snprintf(value_used, sizeof value_used, "%u", static_cast<unsigned>(type));
    return SYM_OK;
}

void prefetch_hw_seen(const host_entry *entry);

int apply_hw_addr(const char **cursor, host_entry *entry)
{
    if (!has(entry, F_hw_type)) {
        entry->hw_type = 1;
        entry->flags |= F_hw_type;
    }
    const std::uint8_t *octets = take_hw_address(cursor, entry->hw_type);
    const hw_info_row *row = hw_info_for(entry->hw_type);
    if (!octets || !row)
        return SYM_BAD_HW_ADDR;
    std::memcpy(entry->hw_addr, octets, row->addr_len);
    entry->flags |= F_hw_addr;
    prefetch_hw_seen(entry);
    return SYM_OK;
}

int apply_time_offset(const char **cursor, host_entry *entry)
{
    char text[value_buffer_size];
    std::size_t size = sizeof text;
    take_string(cursor, text, &size);
    if (begins_with(text, "auto")) {
        own_values(entry)->time_offset = static_cast<std::int32_t>(local_time_offset);
        if (text[4])
            warn("auto", "\"%.*s\" is taken as auto", shown_length(text, text + size), text);
    } else {
        char *end;
        errno = 0;
        long value = std::strtol(text, &end, 10);
        if (end == text)
            return SYM_BAD_LONG;
        own_values(entry)->time_offset = static_cast<std::int32_t>(value);
        const std::string used = std::to_string(own_values(entry)->time_offset);
        if (*end)
            warn(used.c_str(), "\"%.*s\" after the value is ignored",
                 shown_length(end, end + std::strlen(end)), end);
        else if (errno == ERANGE || value != own_values(entry)->time_offset)
            warn(used.c_str(), "\"%.*s\" is read as %s: cut to 32 bits",
                 shown_length(text, text + size), text, used.c_str());
    }
    entry->flags |= F_time_offset;
    return SYM_OK;
}

int apply_vendor_magic(const char **cursor, host_entry *entry)
{
    char text[value_buffer_size];
    std::size_t size = sizeof text;
    take_string(cursor, text, &size);
    // The keywords are known by their first letters; say so when the text
    // is not the keyword itself.
    static constexpr struct {
        const char *prefix, *keyword;
    } keywords[] = {{"auto", "auto"}, {"rfc", "rfc1048"}, {"zor", "zor"}};
    for (const auto &k : keywords)
        if (begins_with(text, k.prefix) && std::strcmp(text, k.keyword) != 0)
            warn(k.keyword, "\"%.*s\" is taken as %s", shown_length(text, text + size), text,
                 k.keyword);
    if (begins_with(text, "auto"))
        return SYM_OK;
    if (begins_with(text, "rfc")) {
        std::memcpy(own_values(entry)->vendor_magic, vm_rfc1048, sizeof(host_values::vendor_magic));
    } else if (begins_with(text, "zor")) {
        std::memcpy(own_values(entry)->vendor_magic, vm_zor, sizeof(host_values::vendor_magic));
    } else {
        const char *p = text;
        in_addr_t address;
        if (take_inet_address(&p, &address) < 0)
            return SYM_BAD_INET;
        std::memcpy(own_values(entry)->vendor_magic, &address, sizeof(host_values::vendor_magic));
    }
    entry->flags |= F_vendor_magic;
    return SYM_OK;
}

}  // namespace

const host_field *symbol_field(char first, char second)
{
    for (const host_field &row : host_fields)
        if (is_symbol_row(row) && row.symbol[0] == first && row.symbol[1] == second)
            return &row;
    return nullptr;
}

int apply_symbol(const char **cursor, host_entry *entry)
{
    skip_blanks(cursor);
    const char *p = *cursor;

    std::size_t shown = p[0] ? (p[1] ? 2 : 1) : 0;
    std::memcpy(current_symbol_text, p, shown);
    current_symbol_text[shown] = '\0';
    current_symbol_at = p;
    value_used[0] = '\0';

    if (!*p)
        return SYM_END;
    if (*p == ':')
        return SYM_OK;
    if (*p == 'T')
        return apply_generic(cursor, entry);

    symbol_op op;
    const char op_char = p[1] ? p[2] : '\0';
    if (op_char == '=')
        op = symbol_op::set;
    else if (op_char == '@')
        op = symbol_op::remove;
    else if (op_char == ':' || op_char == '\0')
        op = symbol_op::bare;
    else
        return SYM_BAD_SYNTAX;

    const host_field *found = symbol_field(p[0], p[1]);
    if (!found)
        return SYM_UNKNOWN;
    const host_field &rule = *found;

    p += 2;
    if (op != symbol_op::bare)
        p++;
    *cursor = p;

    const bool bare_allowed =
        rule.kind == field_kind::boot_size || rule.kind == field_kind::hn_switch;
    if (op == symbol_op::bare && !bare_allowed)
        return SYM_BAD_SYNTAX;

    switch (rule.kind) {
    case field_kind::string:
    case field_kind::path: {
        shared_string *&field = own_values(entry)->*rule.string;
        if (has(entry, rule.flag)) {
            release_string(field);
            field = nullptr;
            entry->flags &= ~rule.flag;
        }
        if (op == symbol_op::set) {
            field = take_interned_string(cursor);
            entry->flags |= rule.flag;
            if (rule.kind == field_kind::path && field->text[0] != '/')
                return SYM_BAD_PATH;
        }
        return SYM_OK;
    }
    case field_kind::address_list: {
        in_addr_list *&field = own_values(entry)->*rule.list;
        if (has(entry, rule.flag)) {
            release_addr_list(field);
            field = nullptr;
            entry->flags &= ~rule.flag;
        }
        if (op == symbol_op::set) {
            in_addr_list *list = take_address_list(cursor);
            if (!list)
                return SYM_BAD_SYNTAX;
            field = list;
            entry->flags |= rule.flag;
        }
        return SYM_OK;
    }
    case field_kind::address: {
        entry->flags &= ~rule.flag;
        if (op == symbol_op::set) {
            in_addr_t address;
            refuse_cut_address = rule.own_address != nullptr;
            address_refused_as_cut = false;
            const int taken = take_inet_address(cursor, &address);
            refuse_cut_address = false;
            if (taken < 0)
                return SYM_BAD_INET;
            if (rule.own_address)
                entry->*rule.own_address = address;
            else
                own_values(entry)->*rule.address = address;
            entry->flags |= rule.flag;
            if (reader_warnings) {
                in_addr read;
                read.s_addr = address;
                inet_ntop(AF_INET, &read, value_used, sizeof value_used);
            }
        }
        return SYM_OK;
    }
    case field_kind::boot_size:
        if (op == symbol_op::remove) {
            entry->flags &= ~rule.flag;
        } else if (op == symbol_op::bare || begins_with(*cursor, "auto")) {
            entry->flags |= rule.flag | rule.follows;
            // Past the keyword, so that text after it is seen.
            if (op != symbol_op::bare)
                *cursor += 4;
        } else {
            own_values(entry)->*rule.number = static_cast<std::int32_t>(take_number(cursor));
            entry->flags |= rule.flag;
            entry->flags &= ~rule.follows;
            std::snprintf(value_used, sizeof value_used, "%u",
                          static_cast<std::uint32_t>(own_values(entry)->*rule.number));
            if (number_cut) {
                const std::string used =
                    std::to_string(static_cast<std::uint32_t>(own_values(entry)->*rule.number));
                warn(used.c_str(), "the size is cut to 32 bits: %s is used", used.c_str());
            }
        }
        return SYM_OK;
    case field_kind::hn_switch:
        if (op == symbol_op::set)
            return SYM_BAD_SYNTAX;
        if (op == symbol_op::bare)
            entry->flags |= rule.flag | rule.follows;
        else
            entry->flags &= ~(rule.flag | rule.follows);
        return SYM_OK;
    case field_kind::hw_type:
        entry->flags &= ~rule.flag;
        return op == symbol_op::set ? apply_hw_type(cursor, entry) : SYM_OK;
    case field_kind::hw_addr:
        entry->flags &= ~rule.flag;
        return op == symbol_op::set ? apply_hw_addr(cursor, entry) : SYM_OK;
    case field_kind::time_offset:
        entry->flags &= ~rule.flag;
        return op == symbol_op::set ? apply_time_offset(cursor, entry) : SYM_OK;
    case field_kind::vendor_magic:
        entry->flags &= ~rule.flag;
        return op == symbol_op::set ? apply_vendor_magic(cursor, entry) : SYM_OK;
    case field_kind::boot_rules:
        if (has(entry, rule.flag)) {
            release_bindata(own_values(entry)->*rule.block);
            own_values(entry)->*rule.block = nullptr;
            entry->flags &= ~rule.flag;
        }
        if (op == symbol_op::set) {
            if (take_boot_rules(cursor, &(own_values(entry)->*rule.block), warn_rule) < 0)
                return SYM_BAD_SYNTAX;
            entry->flags |= rule.flag;
        }
        return SYM_OK;
    case field_kind::template_name:
        if (op != symbol_op::set)
            return SYM_BAD_SYNTAX;
        inherit_template(entry, cursor);
        return SYM_OK;
    case field_kind::name:
    case field_kind::generic:
        break;
    }
    return SYM_UNKNOWN;
}

// The evaluator goes on at the next ':', passing over whatever a value's
// parser left of the field.
static void warn_rest_of_field(const char *cursor)
{
    if (!reader_warnings)
        return;
    const char *p = cursor;
    skip_blanks(&p);
    if (!*p || *p == ':')
        return;
    const char *end = p;
    while (*end && *end != ':')
        end++;
    warn(value_used, "\"%.*s\" after the value is ignored", shown_length(p, end), p);
}

namespace {

// Words written for a symbol, and the symbol meant; a word one letter off a
// symbol is found without this table.
constexpr struct {
    std::string_view word;
    const char *symbol;
} symbol_words[] = {
    {"mac", "ha"},      {"hw", "ha"},      {"hwaddr", "ha"},    {"ether", "ha"},
    {"addr", "ip"},     {"ipaddr", "ip"},  {"mask", "sm"},      {"netmask", "sm"},
    {"subnet", "sm"},   {"router", "gw"},  {"gateway", "gw"},   {"dns", "ds"},
    {"file", "bf"},     {"bootfile", "bf"}, {"filename", "bf"}, {"home", "hd"},
    {"homedir", "hd"},  {"domain", "dn"},  {"hostname", "hn"},  {"name", "hn"},
    {"template", "tc"}, {"server", "sa"},  {"siaddr", "sa"},    {"tftpdir", "td"},
    {"root", "rp"},     {"type", "ht"},    {"magic", "vm"},
};

bool is_hex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A hardware address written with ':' between its octets, as most tools
// print one: its length at text, or 0.
std::size_t colon_address_length(const char *text)
{
    const char *p = text;
    int groups = 0;
    for (;;) {
        if (!is_hex(p[0]))
            break;
        p += is_hex(p[1]) ? 2 : 1;
        groups++;
        if (*p != ':' || !is_hex(p[1]))
            break;
        p++;
    }
    return groups >= 2 && (*p == '\0' || *p == ':') ? static_cast<std::size_t>(p - text) : 0;
}

void hint(const char *format, ...) __attribute__((format(printf, 1, 2)));
void hint(const char *format, ...)
{
    char text[report_buffer_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_report_as(report_kind::hint, 6, "%s", text);
}

// After a refusal: a hint where it looks like a usual slip; the fields of
// an address written with colons are passed over, so that they are not
// each taken for a symbol.
void hint_at_refusal(int result, const char **cursor)
{
    const char *at = current_symbol_at;
    if (!at)
        return;
    if (result == SYM_BAD_HW_ADDR && at[0] && at[1] && at[2] == '=') {
        const char *value = at + 3;
        if (std::size_t length = colon_address_length(value)) {
            std::string dotted(value, length);
            std::replace(dotted.begin(), dotted.end(), ':', '.');
            hint("\":\" ends a field: write the address as %s or without separators", dotted.c_str());
            *cursor = value + length;
        }
        return;
    }
    if (result == SYM_BAD_INET && address_refused_as_cut) {
        address_refused_as_cut = false;
        hint("a part is too large for its place: each part of a dotted quad is 0 to 255");
        return;
    }
    if (result != SYM_UNKNOWN && result != SYM_BAD_SYNTAX)
        return;
    std::size_t n = 0;
    while (n < shown_text && (std::isalnum(static_cast<unsigned char>(at[n])) || at[n] == '_'))
        n++;
    const std::string_view word(at, n);
    std::string_view value;
    if (at[n] == '=') {
        const char *end = at + n + 1;
        while (*end && *end != ':')
            end++;
        value = std::string_view(at + n + 1, static_cast<std::size_t>(end - at - n - 1));
    }
    if (const char *meant = symbol_meant(word, value))
        hint("\"%.*s\" is no symbol: did you mean \"%s\"?", static_cast<int>(word.size()),
             word.data(), meant);
}

// An entry named like a symbol, or with no name, is most often a line that
// was meant to go on the entry before it.
void warn_stray_line(const char *name)
{
    if (!reader_warnings)
        return;
    const bool symbol_like = name[0] && name[1] && (name[2] == '=' || name[2] == '@') &&
                             symbol_field(name[0], name[1]);
    if (name[0] && !symbol_like)
        return;
    if (name[0])
        warn("", "the line starts with a symbol");
    else
        warn("", "an entry without a name: the line starts with a symbol");
    hint("is the backslash missing at the end of the line before it?");
}

}  // namespace

namespace {

// A value written as a subnet mask: a dotted quad of leading one bits.
bool looks_like_mask(std::string_view value)
{
    in_addr address;
    if (value.size() >= INET_ADDRSTRLEN ||
        inet_pton(AF_INET, std::string(value).c_str(), &address) != 1)
        return false;
    const std::uint32_t zeros = ~ntohl(address.s_addr);
    return (zeros & (zeros + 1)) == 0 && zeros != 0xffffffffu;
}

}  // namespace

const char *symbol_meant(std::string_view word, std::string_view value)
{
    for (const auto &row : symbol_words)
        if (word.size() == row.word.size() &&
            std::equal(word.begin(), word.end(), row.word.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return row.symbol;
    // One letter too many, or two letters swapped: "ipp", "pi"; failing
    // that, one letter changed: "gq". Where the value shows what is meant
    // (a mask), that decides.
    const char *found = nullptr, *changed = nullptr;
    int matches = 0, changes = 0;
    const bool mask = looks_like_mask(value);
    for (const host_field &row : host_fields) {
        if (!is_symbol_row(row))
            continue;
        const std::string_view symbol(row.symbol);
        bool near = false;
        if (word.size() == 3)
            for (std::size_t drop = 0; drop < 3; drop++) {
                std::string rest(word);
                rest.erase(drop, 1);
                near = near || rest == symbol;
            }
        if (word.size() == 2)
            near = word[0] == symbol[1] && word[1] == symbol[0];
        const bool one_changed = word.size() == 2 && symbol.size() == 2 &&
                                 (word[0] == symbol[0]) != (word[1] == symbol[1]);
        if (mask && (near || one_changed) && row.kind == field_kind::address &&
            row.tag == tag_subnet_mask)
            return row.symbol;
        if (near && symbol != word) {
            found = row.symbol;
            matches++;
        }
        if (one_changed) {
            changed = row.symbol;
            changes++;
        }
    }
    if (matches)
        return matches == 1 ? found : nullptr;
    return changes == 1 ? changed : nullptr;
}

int parse_entry(host_entry *entry, const char *text)
{
    if (!entry || !text || !*text)
        return -1;
    const char *cursor = text;
    start_entry_values(entry);
    entry->host_name = take_shared_string(&cursor);
    copy_text(current_entry_name, entry->host_name->text);
    set_symbol("", text);
    warn_stray_line(entry->host_name->text);
    next_field(&cursor);
    bool refused = false;
    for (;;) {
        int result = apply_symbol(&cursor, entry);
        if (result == SYM_OK) {
            warn_rest_of_field(cursor);
            next_field(&cursor);
            continue;
        }
        if (result == SYM_END) {
            set_symbol("", nullptr);
            return refused ? -1 : 0;
        }
        log_report_as(report_kind::refusal, 3, "in entry named \"%s\", symbol \"%s\": %s",
                      current_entry_name, current_symbol_text, symbol_message(result));
        if (!reader_warnings)
            return -1;
        refused = true;
        hint_at_refusal(result, &cursor);
        next_field(&cursor);
    }
}

// ---------------------------------------------------------------------------
// Template inheritance.

namespace {

// The flags of the rows whose values live in the values block, and of the
// flags that follow them.
constexpr host_flags values_row_flags()
{
    host_flags flags = 0;
    for (const host_field &row : host_fields)
        if (row.inherit != inherit_rule::never && !row.octet && !row.own_address)
            flags |= row.flag | row.follows;
    return flags;
}
inline constexpr host_flags values_flags = values_row_flags();

// Takes one attribute the entry lacks from the template hp2.
void inherit_field(host_entry *hp, const host_entry *hp2, const host_field &row)
{
    if (row.inherit == inherit_rule::never || has(hp, row.flag) || !has(hp2, row.flag))
        return;
    if (row.octet) {
        hp->*row.octet = hp2->*row.octet;
    } else if (row.inherit == inherit_rule::share) {
        // A shared value is taken by adding a link to the template's.
        host_values *to = own_values(hp);
        const host_values *from = hp2->values;
        std::uint32_t *links = nullptr;
        if (row.string && from->*row.string) {
            to->*row.string = from->*row.string;
            links = &(to->*row.string)->linkcount;
        } else if (row.list && from->*row.list) {
            to->*row.list = from->*row.list;
            links = &(to->*row.list)->linkcount;
        } else if (row.block && from->*row.block) {
            to->*row.block = from->*row.block;
            links = &(to->*row.block)->linkcount;
        }
        if (!links) {
            char text[32];
            std::snprintf(text, sizeof text, "hp2->%s", row.member);
            check_failed(text, __FILE__, __LINE__);
        }
        ++*links;
    } else if (row.address) {
        own_values(hp)->*row.address = hp2->values->*row.address;
    } else if (row.number) {
        own_values(hp)->*row.number = hp2->values->*row.number;
    } else if (row.magic) {
        std::memcpy(own_values(hp)->*row.magic, hp2->values->*row.magic, sizeof(host_values::vendor_magic));
    }
    hp->flags |= row.flag;
    // hn and bs: the flag that qualifies the row's own follows the template.
    if (row.inherit == inherit_rule::follow)
        hp->flags = (hp->flags & ~row.follows) | (hp2->flags & row.follows);
}

}  // namespace

int cmp_name(const void *key, const void *member)
{
    const auto *entry = static_cast<const host_entry *>(member);
    return entry->host_name && std::strcmp(static_cast<const char *>(key), entry->host_name->text) == 0;
}

void inherit_template(host_entry *entry, const char **cursor)
{
    char name[value_buffer_size];
    std::size_t length = sizeof name;
    take_string(cursor, name, &length);
    const host_entry *hp2 = find_by_name(name);
    if (!hp2) {
        log_report_as(report_kind::warning, 3, "can't find tc=\"%s\"", name);
        return;
    }
    if (template_used_hook)
        template_used_hook(hp2);

    const bool untouched = values_untouched(entry) && (entry->flags & values_flags) == 0;
    host_flags flags;
    if (host_values *values = untouched ? template_result_for(hp2, &flags) : nullptr) {
        release_values(entry->values);
        entry->values = values;
        values->linkcount++;
        entry->flags |= flags;
        for (const host_field &row : host_fields)
            if (row.octet)
                inherit_field(entry, hp2, row);
        return;
    }
    for (const host_field &row : host_fields)
        inherit_field(entry, hp2, row);
    if (untouched)
        keep_template_result(hp2, entry->values, entry->flags & values_flags);
}

// ---------------------------------------------------------------------------
// The database.

static thread_local hash_table *hw_index_of_thread = nullptr;
static thread_local hash_table *ip_index_of_thread = nullptr;
static thread_local hash_table *name_index_of_thread = nullptr;
static thread_local net_node *net_entries_of_thread = nullptr;
hash_table *&thread_hw_index()
{
    return hw_index_of_thread;
}
hash_table *&thread_ip_index()
{
    return ip_index_of_thread;
}
hash_table *&thread_name_index()
{
    return name_index_of_thread;
}
net_node *&thread_net_entries()
{
    return net_entries_of_thread;
}
time_t bootptab_mtime = 0;
file_stamp bootptab_stamp{};

file_stamp stamp_of(const struct stat &status)
{
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool same_stamp(const file_stamp &a, const file_stamp &b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}
static thread_local int entries_read_of_thread = 0;
static thread_local int hosts_read_of_thread = 0;
int &thread_entries_read()
{
    return entries_read_of_thread;
}
int &thread_hosts_read()
{
    return hosts_read_of_thread;
}

// Values that take part in comparisons: an unset one counts as zero.
static in_addr_t mask_of(const host_entry *entry)
{
    return has(entry, F_subnet_mask) ? entry->values->subnet_mask : 0;
}

static in_addr_t address_of(const host_entry *entry)
{
    return has(entry, F_ip_addr) ? entry->ip_addr : 0;
}

static std::size_t hw_length_of(int hw_type)
{
    const hw_info_row *row = hw_info_for(hw_type);
    return row ? row->addr_len : 0;
}

int cmp_never(const void *, const void *)
{
    return 0;
}

int cmp_hw(const void *key, const void *member)
{
    const auto *probe = static_cast<const host_entry *>(key);
    const auto *entry = static_cast<const host_entry *>(member);
    return probe->hw_type == entry->hw_type &&
           std::memcmp(probe->hw_addr, entry->hw_addr, hw_length_of(probe->hw_type)) == 0;
}

int cmp_hw_subnet(const void *key, const void *member)
{
    const auto *fresh = static_cast<const host_entry *>(key);
    const auto *stored = static_cast<const host_entry *>(member);
    if (!cmp_hw(fresh, stored))
        return 0;
    const in_addr_t mask = mask_of(fresh);
    const bool other_subnet = mask == mask_of(stored) &&
                              (address_of(fresh) & mask) != (address_of(stored) & mask);
    return !other_subnet;
}

int cmp_ip(const void *key, const void *member)
{
    return static_cast<const host_entry *>(key)->ip_addr ==
           static_cast<const host_entry *>(member)->ip_addr;
}

void make_indexes()
{
    hw_index = hash_Make(index_buckets);
    ip_index = hash_Make(index_buckets);
    name_index = hash_Make(index_buckets);
    if (!hw_index || !ip_index || !name_index)
        fatal_report("Unable to allocate hash tables.");
}

void drop_net_entries()
{
    while (net_entries) {
        net_node *node = net_entries;
        release_host(node->entry);
        net_entries = node->next;
        release_block(node, sizeof(net_node));
    }
}

// Exact-key indexes beside the three tables. The chains of a 257-bucket
// table grow with the database (about 3 900 entries each at 1 000 000
// hosts), so every lookup by key, the load's own (tc= and the duplicate
// check) as well as the requests', asks these alone. Each maps a key to the
// newest entry stored under it, which is exactly what the chain walk would
// find first. The chains stay for what needs every entry in its order: the
// dump.
namespace {

// Slots come in groups of one cache line: a tag octet per slot, taken from
// the key's hash, and the slots themselves, so that a lookup reads one line
// and looks into an entry only when its tag matches.
inline constexpr std::size_t group_slots = 7;
struct key_group {
    std::uint8_t tags[group_slots + 1];  // 0: the slot is empty; the last octet is unused
    host_entry *slots[group_slots];
};
static_assert(sizeof(key_group) == 64);

struct key_index {
    key_group *groups = nullptr;
    std::size_t group_count = 0;
    std::size_t used = 0;
};
// Keys an index takes per group before it grows: six of seven slots.
inline constexpr std::size_t group_fill = 6;
thread_local key_index hw_keys;
thread_local key_index ip_keys;
thread_local key_index name_keys;

// An entry of hw_keys that replaced an older one with the same type and
// octets points here at that one, so that the duplicate check can visit
// every entry of that key without walking a chain. Only shared hardware
// addresses (the same host on several subnets) get a link.
// Made on first use: a thread-local with a constructor would give the file's
// thread-locals an initialisation function, which the sanitizer build
// mishandles when another file reads them.
using older_map = std::unordered_map<const host_entry *, host_entry *>;
thread_local older_map *older_same_hw_map = nullptr;
older_map &older_same_hw()
{
    if (!older_same_hw_map)
        older_same_hw_map = new older_map;
    return *older_same_hw_map;
}

std::uint64_t hw_key_of(std::uint8_t type, const std::uint8_t *octets)
{
    return mix_octets(mix_octets(key_seed, &type, 1), octets, hw_length_of(type));
}

bool same_hw_key(const host_entry *e, std::uint8_t type, const std::uint8_t *octets)
{
    return e->hw_type == type && std::memcmp(e->hw_addr, octets, hw_length_of(type)) == 0;
}

std::uint64_t ip_key_of(in_addr_t address)
{
    std::uint8_t octets[4];
    std::memcpy(octets, &address, sizeof octets);
    return mix_octets(key_seed, octets, sizeof octets);
}

std::uint64_t name_key_of(std::string_view name)
{
    return mix_octets(key_seed, reinterpret_cast<const std::uint8_t *>(name.data()), name.size());
}

bool same_name(const host_entry *e, std::string_view name)
{
    return e->host_name && name == e->host_name->text;
}

std::uint64_t hw_key_of_entry(const host_entry *e)
{
    return hw_key_of(e->hw_type, e->hw_addr);
}

std::uint64_t ip_key_of_entry(const host_entry *e)
{
    return ip_key_of(e->ip_addr);
}

std::uint64_t name_key_of_entry(const host_entry *e)
{
    return name_key_of(e->host_name->text);
}

// Spreads the octet mix over all 64 bits: the high ones pick the group, the
// low ones give the tag.
std::uint64_t finish_key(std::uint64_t h)
{
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    return h ^ (h >> 32);
}

std::uint8_t tag_of(std::uint64_t key)
{
    return static_cast<std::uint8_t>(key) | 1;
}

// Where the entry whose key matches sits, or the empty slot where it would
// go. Keys are never removed one by one, so the first group with an empty
// slot ends every search.
struct key_place {
    key_group *group;
    std::size_t slot;
};

template <typename Same>
key_place find_key(const key_index &index, std::uint64_t key, Same same)
{
    const std::uint8_t tag = tag_of(key);
    std::size_t g = static_cast<std::size_t>(
        (static_cast<unsigned __int128>(key) * index.group_count) >> 64);
    for (;; g = g + 1 < index.group_count ? g + 1 : 0) {
        key_group &group = index.groups[g];
        for (std::size_t i = 0; i < group_slots; i++) {
            if (group.tags[i] == 0)
                return {&group, i};
            if (group.tags[i] == tag && same(group.slots[i]))
                return {&group, i};
        }
    }
}

template <typename Same>
host_entry *newest_by_key(const key_index &index, std::uint64_t key, Same same)
{
    if (!index.group_count)
        return nullptr;
    key_place place = find_key(index, key, same);
    return place.group->slots[place.slot];
}

void grow_key_index(key_index &index, std::size_t group_count,
                    std::uint64_t (*key_of)(const host_entry *))
{
    key_index bigger;
    bigger.group_count = group_count;
    bigger.groups = static_cast<key_group *>(table_take(bigger.group_count * sizeof(key_group)));
    if (!bigger.groups)
        fatal_report("malloc() failure -- exiting");
    for (std::size_t g = 0; g < index.group_count; g++) {
        const key_group &old = index.groups[g];
        for (std::size_t i = 0; i < group_slots && old.tags[i]; i++) {
            // Keys in the old index are all different: the first empty slot is it.
            const std::uint64_t key = finish_key(key_of(old.slots[i]));
            key_place place = find_key(bigger, key, [](const host_entry *) { return false; });
            place.group->tags[place.slot] = tag_of(key);
            place.group->slots[place.slot] = old.slots[i];
            bigger.used++;
        }
    }
    table_give(index.groups, index.group_count * sizeof(key_group));
    index = bigger;
}

// Makes the entry the newest of its key; gives the entry it replaced.
template <typename Same>
host_entry *remember_key(key_index &index, host_entry *entry,
                         std::uint64_t (*key_of)(const host_entry *), Same same)
{
    // Searches seldom leave their group while a slot in seven is free.
    if (index.used + 1 > index.group_count * group_fill)
        grow_key_index(index, index.group_count ? index.group_count * 2 : 128, key_of);
    const std::uint64_t key = finish_key(key_of(entry));
    key_place place = find_key(index, key, same);
    host_entry *replaced = place.group->slots[place.slot];
    if (!replaced)
        index.used++;
    place.group->tags[place.slot] = tag_of(key);
    place.group->slots[place.slot] = entry;
    return replaced;
}

void write_pending_keys();
host_entry *pending_by_name(std::string_view name);

host_entry *newest_by_hw_key(std::uint8_t type, const std::uint8_t *octets)
{
    write_pending_keys();
    return newest_by_key(hw_keys, finish_key(hw_key_of(type, octets)),
                         [&](const host_entry *e) { return same_hw_key(e, type, octets); });
}

host_entry *newest_by_ip_key(in_addr_t address)
{
    write_pending_keys();
    return newest_by_key(ip_keys, finish_key(ip_key_of(address)),
                         [&](const host_entry *e) { return e->ip_addr == address; });
}

host_entry *newest_by_name_key(std::string_view name)
{
    if (host_entry *entry = pending_by_name(name))
        return entry;
    return newest_by_key(name_keys, finish_key(name_key_of(name)),
                         [&](const host_entry *e) { return same_name(e, name); });
}

void remember_hw_key(host_entry *entry)
{
    host_entry *replaced = remember_key(hw_keys, entry, hw_key_of_entry, [&](const host_entry *e) {
        return same_hw_key(e, entry->hw_type, entry->hw_addr);
    });
    if (replaced)
        older_same_hw()[entry] = replaced;
}

void remember_ip_key(host_entry *entry)
{
    remember_key(ip_keys, entry, ip_key_of_entry,
                 [&](const host_entry *e) { return e->ip_addr == entry->ip_addr; });
}

void remember_name_key(host_entry *entry)
{
    const std::string_view name = entry->host_name->text;
    remember_key(name_keys, entry, name_key_of_entry,
                 [&](const host_entry *e) { return same_name(e, name); });
}

// The index inserts of the entries a load has just stored, made a batch at a
// time. At a large load each insert is a cache miss of its own; issued
// together, the reads of a batch overlap instead of following each other.
// Until a batch is written, a lookup by name looks into it first, and any
// other lookup writes it.
inline constexpr std::size_t pending_capacity = 16;
struct pending_keys {
    host_entry *entry;
    std::uint64_t hw_key;  // finished keys, of the indexes the entry goes in
    std::uint64_t ip_key;
    std::uint64_t name_key;
    bool hw, ip, name;
};
thread_local pending_keys pending[pending_capacity];
thread_local std::size_t pending_count = 0;

// One bit for each finished hardware key of the load (those stored and those
// pending): a clear bit tells that no entry has that address, so that the
// duplicate check needs no index read for most hosts. Made only for a load
// into an empty table whose size is known ahead.
thread_local std::uint64_t *hw_seen_bits = nullptr;
thread_local std::size_t hw_seen_words = 0;  // a power of two

std::uint64_t hw_seen_bit(std::uint64_t key)
{
    return std::uint64_t{1} << (key & 63);
}

std::uint64_t &hw_seen_word(std::uint64_t key)
{
    return hw_seen_bits[(key >> 32) & (hw_seen_words - 1)];
}

void begin_hw_seen(std::size_t entries)
{
    std::size_t words = 1;
    while (words * 64 < entries * 16)
        words *= 2;
    hw_seen_bits = static_cast<std::uint64_t *>(table_take(words * sizeof(std::uint64_t)));
    hw_seen_words = hw_seen_bits ? words : 0;
}

void end_hw_seen()
{
    table_give(hw_seen_bits, hw_seen_words * sizeof(std::uint64_t));
    hw_seen_bits = nullptr;
    hw_seen_words = 0;
}

const key_group *group_of(const key_index &index, std::uint64_t key)
{
    return &index.groups[static_cast<std::size_t>(
        (static_cast<unsigned __int128>(key) * index.group_count) >> 64)];
}

void write_pending_keys()
{
    const std::size_t count = pending_count;
    if (!count)
        return;
    // The reads first, all of them, then the writes in the order stored.
    // A full group sends a key on to the next one.
    for (std::size_t i = 0; i < count; i++) {
        const pending_keys &p = pending[i];
        if (p.hw && hw_keys.group_count) {
            __builtin_prefetch(group_of(hw_keys, p.hw_key), 1);
            __builtin_prefetch(group_of(hw_keys, p.hw_key) + 1, 1);
        }
        if (p.ip && ip_keys.group_count) {
            __builtin_prefetch(group_of(ip_keys, p.ip_key), 1);
            __builtin_prefetch(group_of(ip_keys, p.ip_key) + 1, 1);
        }
        if (p.name && name_keys.group_count) {
            __builtin_prefetch(group_of(name_keys, p.name_key), 1);
            __builtin_prefetch(group_of(name_keys, p.name_key) + 1, 1);
        }
    }
    pending_count = 0;
    for (std::size_t i = 0; i < count; i++) {
        host_entry *entry = pending[i].entry;
        if (pending[i].hw)
            remember_hw_key(entry);
        if (pending[i].ip)
            remember_ip_key(entry);
        if (pending[i].name)
            remember_name_key(entry);
    }
}

void queue_keys(const pending_keys &keys)
{
    pending[pending_count++] = keys;
    if (pending_count == pending_capacity)
        write_pending_keys();
}

// False only when no entry of the load can have the key.
bool hw_maybe_seen(std::uint64_t key)
{
    return !hw_seen_bits || (hw_seen_word(key) & hw_seen_bit(key)) != 0;
}

// Starts the read of the bit the duplicate check will test when the entry
// is stored, while the rest of the entry is read: it is a cache miss at a
// large load.
void prefetch_hw_seen(const host_entry *entry)
{
    if (hw_seen_bits)
        __builtin_prefetch(&hw_seen_word(finish_key(hw_key_of_entry(entry))));
}

void mark_hw_seen(std::uint64_t key)
{
    if (hw_seen_bits)
        hw_seen_word(key) |= hw_seen_bit(key);
}

// The newest pending entry of that name, newest first as the index would.
host_entry *pending_by_name(std::string_view name)
{
    if (!pending_count)
        return nullptr;
    const std::uint64_t key = finish_key(name_key_of(name));
    for (std::size_t i = pending_count; i-- > 0;)
        if (pending[i].name && pending[i].name_key == key && same_name(pending[i].entry, name))
            return pending[i].entry;
    return nullptr;
}

// What hash_Insert with cmp_hw_subnet decides, from the entries of the same
// type and octets alone: those are the only members of the chain that
// cmp_hw_subnet can match.
bool hw_refused(const host_entry *entry)
{
    for (const host_entry *e = newest_by_hw_key(entry->hw_type, entry->hw_addr); e;) {
        if (cmp_hw_subnet(entry, e))
            return true;
        auto older = older_same_hw().find(e);
        e = older == older_same_hw().end() ? nullptr : older->second;
    }
    return false;
}

// Makes room for `count` keys at once, so that a large load does not pay
// for growing the index step by step (every step looks into every entry
// again).
void reserve_keys(key_index &index, std::size_t count,
                  std::uint64_t (*key_of)(const host_entry *))
{
    const std::size_t groups = count / group_fill + 1;
    if (groups > index.group_count)
        grow_key_index(index, groups, key_of);
}

// The lines left in the stream that begin the way an entry does (not with
// a blank or '#'): the size of the load ahead, for sizing the indexes. 0
// when the stream cannot be read ahead and wound back.
std::size_t entries_ahead(std::FILE *stream)
{
    const long start = std::ftell(stream);
    if (start < 0)
        return 0;
    std::size_t lines = 0;
    bool line_start = true;
    char block[64 * 1024];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, stream)) > 0) {
        const char *end = block + got;
        for (const char *p = block; p < end; p++) {
            if (line_start && !is_space(static_cast<unsigned char>(*p)) && *p != '#')
                lines++;
            line_start = false;
            p = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!p)
                break;
            line_start = true;
        }
    }
    std::clearerr(stream);
    if (std::fseek(stream, start, SEEK_SET) != 0)
        return 0;
    return lines;
}

void forget_keys(key_index &index)
{
    if (index.groups)
        std::memset(index.groups, 0, index.group_count * sizeof(key_group));
    index.used = 0;
}

} // namespace

void clear_database()
{
    pending_count = 0;
    if (hw_seen_bits)
        std::memset(hw_seen_bits, 0, hw_seen_words * sizeof(std::uint64_t));
    forget_keys(hw_keys);
    forget_keys(ip_keys);
    forget_keys(name_keys);
    older_same_hw().clear();
    if (hw_index)
        hash_Clear(hw_index, release_host);
    if (ip_index)
        hash_Clear(ip_index, release_host);
    if (name_index)
        hash_Clear(name_index, release_host);
    drop_net_entries();
}

// What a thread's tables are made of, moved out of it whole: a table read by
// a loader thread is handed to the serving thread this way, and the table it
// replaces goes back to be freed there.
// Every load, on any thread, takes the next number.
std::atomic<unsigned> loads_begun{0};
thread_local unsigned generation_of_thread = 0;

unsigned database_generation()
{
    return generation_of_thread;
}

struct database {
    hash_table *hw_chains;
    hash_table *ip_chains;
    hash_table *name_chains;
    net_node *nets;
    key_index hw_keys;
    key_index ip_keys;
    key_index name_keys;
    older_map older_same_hw;
    int entries;
    int hosts;
    unsigned generation;
    block_pool small_blocks[size_class_count];
    block_pool nodes;
};

database *take_database()
{
    auto *table = new database{hw_index, ip_index, name_index, net_entries,
                               hw_keys, ip_keys, name_keys, std::move(older_same_hw()),
                               entries_read, hosts_read, generation_of_thread, {},
                               thread_hash_node_pool()};
    for (std::size_t i = 0; i < size_class_count; i++) {
        table->small_blocks[i] = small_blocks[i];
        small_blocks[i] = empty_pool(small_blocks[i].block_size);
    }
    thread_hash_node_pool() = empty_pool(sizeof(hash_node));
    hw_index = ip_index = name_index = nullptr;
    net_entries = nullptr;
    hw_keys = ip_keys = name_keys = key_index{};
    older_same_hw().clear();
    entries_read = hosts_read = 0;
    return table;
}

void put_database(database *table)
{
    hw_index = table->hw_chains;
    ip_index = table->ip_chains;
    name_index = table->name_chains;
    net_entries = table->nets;
    hw_keys = table->hw_keys;
    ip_keys = table->ip_keys;
    name_keys = table->name_keys;
    older_same_hw() = std::move(table->older_same_hw);
    entries_read = table->entries;
    hosts_read = table->hosts;
    generation_of_thread = table->generation;
    for (std::size_t i = 0; i < size_class_count; i++)
        small_blocks[i] = table->small_blocks[i];
    thread_hash_node_pool() = table->nodes;
    delete table;
}

void free_database(database *table)
{
    if (!table)
        return;
    database *own = take_database();
    put_database(table);
    clear_database();
    std::free(hw_index);
    std::free(ip_index);
    std::free(name_index);
    hw_index = ip_index = name_index = nullptr;
    for (key_index *index : {&hw_keys, &ip_keys, &name_keys}) {
        table_give(index->groups, index->group_count * sizeof(key_group));
        *index = key_index{};
    }
    // What the table's pools keep goes back to the allocator; a pool that
    // still has a block out (nothing of the table's) keeps its chunks.
    database *emptied = take_database();
    for (block_pool &pool : emptied->small_blocks)
        pool_release_spare(pool);
    pool_release_spare(emptied->nodes);
    delete emptied;
    put_database(own);
}

host_entry *find_net_entry(in_addr_t address)
{
    for (net_node *node = net_entries; node; node = node->next) {
        const in_addr_t mask = mask_of(node->entry);
        if ((address_of(node->entry) & mask) == (address & mask))
            return node->entry;
    }
    return nullptr;
}

host_entry *find_by_hw(std::uint8_t hw_type, const std::uint8_t *hw_addr)
{
    if (!hw_info_for(hw_type))
        return nullptr;
    return newest_by_hw_key(hw_type, hw_addr);
}

host_entry *find_by_ip(in_addr_t address)
{
    return newest_by_ip_key(address);
}

host_entry *find_by_name(const char *name)
{
    return newest_by_name_key(name);
}

// Gives a host its automatic address and class mask.
static void complete_host(host_entry *entry)
{
    const char *name = entry->host_name->text;
    if (!has(entry, F_ip_addr)) {
        in_addr_t address;
        set_symbol("ip", nullptr);
        if (lookup_host_addr(name, &address) < 0) {
            log_report_as(report_kind::warning, 3, "can not get IP addr for %s", name);
            log_report(3, "(dummy names should start with '.'");
        } else {
            entry->ip_addr = address;
            entry->flags |= F_ip_addr;
        }
    }
    if (!has(entry, F_subnet_mask)) {
        in_addr_t mask;
        set_symbol("sm", nullptr);
        if (class_netmask(address_of(entry), &mask) < 0) {
            log_report_as(report_kind::warning, 3, "can not get netmask for %s", name);
        } else {
            own_values(entry)->subnet_mask = mask;
            entry->flags |= F_subnet_mask;
        }
    }
}

// Stores one evaluated entry in its holders; false when it was dropped.
static bool store_entry(host_entry *entry)
{
    const char *name = entry->host_name->text;
    pending_keys keys{entry, 0, 0, 0, false, false, false};
    if (has(entry, F_hw_type) && has(entry, F_hw_addr)) {
        const std::size_t length = hw_length_of(entry->hw_type);
        entry->linkcount++;
        keys.hw_key = finish_key(hw_key_of_entry(entry));
        const bool stored = !(hw_maybe_seen(keys.hw_key) && hw_refused(entry)) &&
                            hash_Prepend(hw_index, hash_Code(entry->hw_addr, length), entry) == 0;
        if (!stored) {
            set_symbol("ha", nullptr);
            const hw_info_row *row = hw_info_for(entry->hw_type);
            log_report_as(report_kind::duplicate, 5, "duplicate %s address: %s",
                          row ? row->type_name : "?",
                          hw_addr_text(entry->hw_addr, static_cast<int>(length)));
            release_host(entry);
            return false;
        }
        mark_hw_seen(keys.hw_key);
        keys.hw = true;
    }
    if (has(entry, F_ip_addr)) {
        // Equal addresses are all kept, so there is no chain to search.
        if (hash_Prepend(ip_index, hash_Code(&entry->ip_addr, sizeof entry->ip_addr), entry) < 0) {
            log_report(3, "hash_Insert() failed on IP address insertion");
        } else {
            entry->linkcount++;
            keys.ip_key = finish_key(ip_key_of_entry(entry));
            keys.ip = true;
        }
    }
    if (entry->linkcount < 2 && std::strncmp(name, "..net", 5) == 0) {
        auto *node = static_cast<net_node *>(zalloc_or_die(sizeof(net_node)));
        node->entry = entry;
        node->next = net_entries;
        net_entries = node;
        entry->linkcount++;
    }
    if (hash_Prepend(name_index, hash_Code(name, std::strlen(name)), entry) < 0) {
        log_report(3, "hash_Insert() failed on insertion of hostname: \"%s\"", name);
    } else {
        entry->linkcount++;
        keys.name_key = finish_key(name_key_of_entry(entry));
        keys.name = true;
    }
    if (entry->linkcount == 0) {
        // No holder could take it: only memory shortage gets here.
        entry->linkcount = 1;
        release_host(entry);
        return true;
    }
    queue_keys(keys);
    return true;
}

static void load_pass(std::FILE *stream)
{
    begin_interning();
    if (entry_stored_hook)
        entry_stored_hook(nullptr, 0);
    scan_entry_line = 0;
    scan_next_line = 1;
    hosts_read = 0;
    entries_read = 0;
    if (const std::size_t ahead = entries_ahead(stream)) {
        reserve_keys(hw_keys, ahead, hw_key_of_entry);
        reserve_keys(ip_keys, ahead, ip_key_of_entry);
        reserve_keys(name_keys, ahead, name_key_of_entry);
        if (hw_keys.used == 0 && pending_count == 0)
            begin_hw_seen(ahead);
    }
    for (;;) {
        std::size_t length = sizeof entry_buffer;
        scan_entry(stream, entry_buffer, &length);
        if (length == 0)
            break;
        auto *entry = static_cast<host_entry *>(zalloc_or_die(sizeof(host_entry)));
        if (parse_entry(entry, entry_buffer) < 0) {
            entry->linkcount = 1;
            release_host(entry);
            continue;
        }
        if (is_host_name(entry->host_name->text))
            complete_host(entry);
        intern_values(entry);
        if (has(entry, F_ip_addr))
            hosts_read++;
        if (store_entry(entry)) {
            entries_read++;
            if (entry_stored_hook)
                entry_stored_hook(entry, scan_entry_line);
        }
    }
    write_pending_keys();
    end_hw_seen();
    end_interning();
    if (debug_level > 0)
        log_report(6, "read %d entries (%d hosts) from \"%s\"", entries_read, hosts_read,
                   bootptab_path);
}

// The reports of a first pass over the file, kept until it is known whether
// they stand (no name had to be asked for) or a second pass repeats them.
namespace {

constexpr std::size_t max_deferred_reports = 4096;
struct deferred_report {
    int level;
    report_kind kind;
    int line;
    std::string text;
    // What reading_now() told when the report was made.
    std::string entry, symbol, value;
    int symbol_line;
};
thread_local std::vector<deferred_report> *deferred_reports_list = nullptr;
std::vector<deferred_report> &deferred_reports()
{
    if (!deferred_reports_list)
        deferred_reports_list = new std::vector<deferred_report>;
    return *deferred_reports_list;
}
thread_local bool deferred_overflow = false;
thread_local report_hook_fn hook_before_deferring = nullptr;

void defer_report(int level, report_kind kind, const char *text)
{
    if (deferred_reports().size() < max_deferred_reports) {
        reading_position at = reading_now();
        deferred_reports().push_back(
            {level, kind, scan_entry_line, text, at.entry, at.symbol, at.value, at.line});
    } else
        deferred_overflow = true;
}

void start_deferring_reports()
{
    deferred_reports().clear();
    deferred_overflow = false;
    hook_before_deferring = report_hook;
    report_hook = defer_report;
}

// Gives the deferred reports as they would have come, each with its entry's line.
void stop_deferring_reports(bool replay)
{
    report_hook = hook_before_deferring;
    if (replay) {
        int last_line = scan_entry_line;
        for (const deferred_report &report : deferred_reports()) {
            scan_entry_line = report.line;
            const reading_position at{report.entry.c_str(), report.symbol.c_str(),
                                      report.symbol_line, report.value.c_str()};
            replayed_position = &at;
            log_report_as(report.kind, report.level, "%s", report.text.c_str());
            replayed_position = nullptr;
        }
        scan_entry_line = last_line;
    }
    deferred_reports().clear();
}

} // namespace

void load_entries(std::FILE *stream)
{
    generation_of_thread = ++loads_begun;
    if (!hw_index || !ip_index || !name_index)
        make_indexes();
    // Names that need a question are all asked during a first pass and
    // answered, within one bound for the whole file, before a second pass
    // evaluates the entries that use them; a file without such names is
    // read once.
    long start = std::ftell(stream);
    if (start < 0 || resolver_off_limits()) {
        load_pass(stream);
        return;
    }
    begin_collecting_names();
    start_deferring_reports();
    load_pass(stream);
    bool complete = !names_were_missing() && !deferred_overflow;
    stop_deferring_reports(complete);
    if (!complete) {
        resolve_collected_names();
        clear_database();
        std::clearerr(stream);
        if (std::fseek(stream, start, SEEK_SET) == 0)
            load_pass(stream);
    }
    end_collecting_names();
}

std::FILE *open_changed_database(int force)
{
    struct stat status;
    if (stat(bootptab_path, &status) < 0) {
        log_report(3, "stat on \"%s\": %s", bootptab_path, errno_text());
        return nullptr;
    }
    if (debug_level > 3) {
        char when[25] = "";
        const char *text = std::ctime(&status.st_mtime);
        if (text)
            std::snprintf(when, sizeof when, "%.24s", text);
        log_report(6, "bootptab mtime: %s", when);
    }
    // Whole seconds are not enough: two writes within one second would leave
    // the first of them loaded.
    if (!force && same_stamp(stamp_of(status), bootptab_stamp))
        return nullptr;
    if (debug_level > 0)
        log_report(6, "reading %s\"%s\"", bootptab_mtime ? "new " : "", bootptab_path);

    std::FILE *stream = std::fopen(bootptab_path, "r");
    if (!stream) {
        const int error = errno;
        log_report(3, "error opening \"%s\": %s", bootptab_path, errno_text());
        // Told to the journal whatever the debug level: the service would
        // otherwise answer nobody without a word (systemd names every
        // service run it starts).
        if (error == EACCES && std::getenv("INVOCATION_ID"))
            system_log(LOG_ERR, "%s: %s: %s", bootptab_path, std::strerror(error),
                       service_unreadable_fix);
        return nullptr;
    }
    if (fstat(fileno(stream), &status) < 0) {
        log_report(3, "fstat: %s", errno_text());
        std::fclose(stream);
        return nullptr;
    }
    if (S_ISDIR(status.st_mode)) {
        // A directory opens but cannot be read: keep the database we have.
        errno = EISDIR;
        log_report(3, "error opening \"%s\": %s", bootptab_path, errno_text());
        std::fclose(stream);
        return nullptr;
    }
    bootptab_mtime = status.st_mtime;
    bootptab_stamp = stamp_of(status);
    return stream;
}

bool reload_database(int force)
{
    std::FILE *stream = open_changed_database(force);
    if (!stream)
        return false;
    clear_database();
    load_entries(stream);
    std::fclose(stream);
    return true;
}
