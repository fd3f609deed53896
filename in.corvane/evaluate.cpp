// Entry evaluation: each symbol of an entry text applied to the entry, and
// template inheritance (tc=).

#include "evaluate.h"

#include "entry_text.h"
#include "hints.h"
#include "hwaddr.h"
#include "interning.h"
#include "key_index.h"
#include "netboot.h"
#include "report.h"
#include "scanner.h"
#include "tzone.h"
#include "value_parsers.h"
#include "wire.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Called by inherit_template with each template a tc= finds, before anything is taken from it. It
// is one pointer for all threads, unlike the two lists below.
template_used_fn template_used_hook = nullptr;

// Gives a reference to the thread's pointer, so that a caller can hang its own vector there and
// take it away again. While it is null, inherit_template records nothing; the same holds for
// templates_missed.
std::vector<const host_entry *> *&templates_taken()
{
    static thread_local std::vector<const host_entry *> *taken = nullptr;
    return taken;
}

std::vector<std::string> *&templates_missed()
{
    static thread_local std::vector<std::string> *missed = nullptr;
    return missed;
}

namespace {

// The value the symbol being evaluated gave, where it is a number or one
// address, for a warning about text after it.
thread_local char value_used[value_buffer_size] = "";

// What follows the two letters of a symbol: '=' sets, '@' removes, and a ':' or the end of the
// text makes it bare.
enum class symbol_op { set, remove, bare };

// SYM_OK and SYM_END do not get here, because parse_entry deals with both before it reports a
// refusal.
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

// Handles Tn=, with the cursor on the 'T'. There is no removal or bare form: anything but '='
// after the number is bad syntax. Values are appended to the entry's generic block, so several Tn
// fields add up instead of replacing one another.
int apply_generic(const char **cursor, host_entry *entry)
{
    const char *p = *cursor + 1;
    std::uint32_t n = take_number(&p);
    char symbol[1 + 1 + 10 + 1];  // "T", a sign and ten digits
    std::snprintf(symbol, sizeof symbol, "T%d", static_cast<int>(n));
    // The name is set again with the whole number, since apply_symbol noted only the first two
    // characters and a message about T130 would otherwise say T1.
    set_symbol(symbol, symbol_being_read_at());
    skip_blanks(&p);
    if (*p != '=') {
        *cursor = p;
        return SYM_BAD_SYNTAX;
    }
    p++;
    // The tag is one octet, so only the low eight bits of the number count: T300 appends tag 300 -
    // 256 = 44.
    int result = append_generic(&p, &own_values(entry)->generic, static_cast<std::uint8_t>(n & 0xff));
    *cursor = p;
    if (result < 0)
        return SYM_BAD_SYNTAX;
    entry->flags |= F_generic;
    return SYM_OK;
}

// Takes ht= as a number or as a keyword in either case. A word that is no keyword gives type 0
// with a warning, while a number outside the table is refused, so that hw_type can be used to look
// up its row later.
int apply_hw_type(const char **cursor, host_entry *entry)
{
    skip_blanks(cursor);
    std::uint32_t type = 0;
    if (is_digit(static_cast<unsigned char>(**cursor))) {
        type = take_number(cursor);
        // A cut number that is still out of range gets no warning here, as the check below refuses
        // it anyway.
        if (number_was_cut() && type < static_cast<std::uint32_t>(hw_type_count))
            warn(std::to_string(type).c_str(), "the type number is cut to 32 bits: %u is used",
                 static_cast<unsigned>(type));
    } else {
        char text[value_buffer_size];
        std::size_t size = sizeof text;
        take_string(cursor, text, &size);
        char written[value_buffer_size];
        // The spelling as written is kept for the warning, because the comparison needs the text
        // folded to lower case. The extra octet copied is the NUL.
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

// Reads ha= by the type the entry has at this moment, so ht= has to stand before it in the entry
// text. The type also decides how many octets are copied.
int apply_hw_addr(const char **cursor, host_entry *entry)
{
    // Without a type the address is read as type 1. The flag is set too, so a later tc= does not
    // replace the type the address was read by.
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

// Takes to= as a signed decimal number of seconds, or as auto for the machine's own offset.
// Anything beginning with "auto" counts as auto, with a warning about the longer text.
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
        // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise
        // bring a false warning.
        errno = 0;
        long value = std::strtol(text, &end, 10);
        if (end == text)
            return SYM_BAD_LONG;
        // The number is narrowed to 32 bits and compared afterwards: with a 64-bit long,
        // 4294967297 is stored as 1 and the difference gives the warning. Where long itself has 32
        // bits, only ERANGE shows the overflow.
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
    // The flag stays clear, as apply_plain left it, so vm=auto means that the entry has no magic
    // number of its own. A later tc= finds it lacking and may fill it in.
    if (begins_with(text, "auto"))
        return SYM_OK;
    if (begins_with(text, "rfc")) {
        std::memcpy(own_values(entry)->vendor_magic, vm_rfc1048, sizeof(host_values::vendor_magic));
    } else if (begins_with(text, "zor")) {
        std::memcpy(own_values(entry)->vendor_magic, vm_zor, sizeof(host_values::vendor_magic));
    } else {
        // Anything else is read as a dotted address, whose four octets in network order are the
        // magic number in the order written.
        const char *p = text;
        in_addr_t address;
        if (take_inet_address(&p, &address) < 0)
            return SYM_BAD_INET;
        std::memcpy(own_values(entry)->vendor_magic, &address, sizeof(host_values::vendor_magic));
    }
    entry->flags |= F_vendor_magic;
    return SYM_OK;
}

// Releases the row's shared value where the entry has one set: setting a
// symbol again, or removing it, drops the value it had.
void release_field(host_entry *entry, const host_field &rule)
{
    if (!has(entry, rule.flag))
        return;
    // The values block may be shared with other entries through inherit_template, so changes go
    // through own_values and not through entry->values.
    host_values *values = own_values(entry);
    // A row has at most one of these three pointers; a row with none only loses its flag. The slot
    // is nulled so that it does not keep a link already given up.
    if (rule.string) {
        release_string(values->*rule.string);
        values->*rule.string = nullptr;
    } else if (rule.list) {
        release_addr_list(values->*rule.list);
        values->*rule.list = nullptr;
    } else if (rule.block) {
        release_bindata(values->*rule.block);
        values->*rule.block = nullptr;
    }
    entry->flags &= ~rule.flag;
}

// Sets or removes a string or path symbol. The old text is released first in either case, so it is
// gone even when the new one is refused.
int apply_text(symbol_op op, const host_field &rule, const char **cursor, host_entry *entry)
{
    // The slot is bound before release_field, which calls own_values again, so both calls have to
    // give the same block.
    shared_string *&field = own_values(entry)->*rule.string;
    release_field(entry, rule);
    if (op == symbol_op::set) {
        field = take_interned_string(cursor);
        entry->flags |= rule.flag;
        // The path is already stored and flagged when it is refused, so its link is released with
        // the entry's other values. An empty path fails here as well, its first character being
        // the NUL.
        if (rule.kind == field_kind::path && field->text[0] != '/')
            return SYM_BAD_PATH;
    }
    return SYM_OK;
}

int apply_address_list(symbol_op op, const host_field &rule, const char **cursor,
                       host_entry *entry)
{
    in_addr_list *&field = own_values(entry)->*rule.list;
    release_field(entry, rule);
    if (op == symbol_op::set) {
        // A list that cannot be read leaves the slot null and the flag clear, which is the state
        // release_field made.
        in_addr_list *list = take_address_list(cursor);
        if (!list)
            return SYM_BAD_SYNTAX;
        field = list;
        entry->flags |= rule.flag;
    }
    return SYM_OK;
}

int apply_boot_rules(symbol_op op, const host_field &rule, const char **cursor,
                     host_entry *entry)
{
    release_field(entry, rule);
    if (op == symbol_op::set) {
        // The parser fills the slot itself, and the flag follows only on success, so a flagged row
        // has a block behind it.
        if (take_boot_rules(cursor, &(own_values(entry)->*rule.block), warn_rule) < 0)
            return SYM_BAD_SYNTAX;
        entry->flags |= rule.flag;
    }
    return SYM_OK;
}

// ci= and ri=: a text in quotes, whose characters are the id, or hex
// octets as a generic option's, up to the longest id a relay agent sends.
int take_port_id(const char **cursor, shared_bindata **slot)
{
    std::uint8_t octets[relay_id_capacity];
    std::size_t length = 0;
    const char *p = *cursor;
    if (*p == '"') {
        // Room for one character more than an id holds, so that the quote
        // after the longest id is still read, and a longer one is seen.
        char text[relay_id_capacity + 2];
        std::size_t size = sizeof text;
        take_string(&p, text, &size);
        if (size > relay_id_capacity) {
            *cursor = p;
            return -1;
        }
        length = size;
        std::memcpy(octets, text, length);
    } else {
        // Octets may be joined or parted by dots: "0102" and "01.02" both give two octets. The
        // loop also stops when the array is full, and what is left of a longer id is then refused
        // by the check after it.
        while (length < sizeof octets && take_hex_octet(&p, &octets[length]) == 0) {
            length++;
            if (*p == '.')
                p++;
        }
    }
    *cursor = p;
    skip_blanks(&p);
    // Unlike most values, an id with other text after it is refused, not cut. The check comes
    // before the allocation, so there is nothing to free. An empty value passes and makes a block
    // of length 0.
    if (*p != ':' && *p != '\0')
        return -1;
    auto *block = static_cast<shared_bindata *>(zalloc_or_die(sizeof(shared_bindata) + length));
    // This first link belongs to the entry and is given up by release_field; inherit_field adds
    // one for each entry that shares the block.
    block->linkcount = 1;
    block->length = static_cast<std::uint32_t>(length);
    std::memcpy(block->data, octets, length);
    *slot = block;
    if (reader_warnings) {
        char text[relay_id_text_size];
        relay_id_text(octets, length, text);
        // A long id is shown by its beginning.
        const std::size_t shown = std::min(std::strlen(text), sizeof value_used - 1);
        std::memcpy(value_used, text, shown);
        value_used[shown] = '\0';
    }
    return 0;
}

int apply_port_id(symbol_op op, const host_field &rule, const char **cursor, host_entry *entry)
{
    release_field(entry, rule);
    if (op == symbol_op::set) {
        if (take_port_id(cursor, &(own_values(entry)->*rule.block)) < 0)
            return SYM_BAD_SYNTAX;
        entry->flags |= rule.flag;
    }
    return SYM_OK;
}

int apply_address(symbol_op op, const host_field &rule, const char **cursor, host_entry *entry)
{
    // The flag is cleared before parsing, so a refused address leaves the symbol unset instead of
    // keeping the earlier value.
    entry->flags &= ~rule.flag;
    if (op == symbol_op::set) {
        in_addr_t address;
        // Addresses kept in the entry itself are read more strictly than those in the values
        // block. The switch is put back right after the call, so that it does not reach the next
        // address read on this thread.
        refuse_cut_address() = rule.own_address != nullptr;
        address_refused_as_cut() = false;
        const int taken = take_inet_address(cursor, &address);
        refuse_cut_address() = false;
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

// Handles bs in its forms: bs and bs=auto set both the row's flag and the one that follows it,
// bs=n sets the first and clears the second, and bs@ clears the first, without which the second is
// not looked at by the dump.
int apply_boot_size(symbol_op op, const host_field &rule, const char **cursor,
                    host_entry *entry)
{
    if (op == symbol_op::remove) {
        entry->flags &= ~rule.flag;
    } else if (op == symbol_op::bare || begins_with(*cursor, "auto")) {
        entry->flags |= rule.flag | rule.follows;
        // Past the keyword, so that text after it is seen.
        if (op != symbol_op::bare)
            *cursor += 4;
    } else {
        // The size is kept in a signed field but meant as unsigned: 3000000000 is stored as
        // -1294967296 and cast back wherever it is shown.
        own_values(entry)->*rule.number = static_cast<std::int32_t>(take_number(cursor));
        entry->flags |= rule.flag;
        entry->flags &= ~rule.follows;
        std::snprintf(value_used, sizeof value_used, "%u",
                      static_cast<std::uint32_t>(own_values(entry)->*rule.number));
        if (number_was_cut()) {
            const std::string used =
                std::to_string(static_cast<std::uint32_t>(own_values(entry)->*rule.number));
            warn(used.c_str(), "the size is cut to 32 bits: %s is used", used.c_str());
        }
    }
    return SYM_OK;
}

// A switch without a value: the bare symbol turns it on, '@' turns it off, and '=' is refused.
int apply_hn_switch(symbol_op op, const host_field &rule, host_entry *entry)
{
    if (op == symbol_op::set)
        return SYM_BAD_SYNTAX;
    if (op == symbol_op::bare)
        entry->flags |= rule.flag | rule.follows;
    else
        entry->flags &= ~(rule.flag | rule.follows);
    return SYM_OK;
}

// The kinds whose value one parser takes: removing them clears the flag.
int apply_plain(symbol_op op, const host_field &rule, const char **cursor, host_entry *entry,
                int (*take)(const char **cursor, host_entry *entry))
{
    // Clearing comes first, so a parser has to set the flag itself once it has a value, and may
    // leave it clear as vm=auto does.
    entry->flags &= ~rule.flag;
    return op == symbol_op::set ? take(cursor, entry) : SYM_OK;
}

}  // namespace

// Applies the one field at the cursor and returns a SYM_ code. Fields work strictly in the order
// written, which matters around tc=: a symbol set before it is kept, one set after it replaces the
// inherited value, and a removal before it can be undone by the template. The cursor is left
// somewhere in the field; parse_entry moves it on to the next.
int apply_symbol(const char **cursor, host_entry *entry)
{
    skip_blanks(cursor);
    const char *p = *cursor;

    set_symbol_at(p, p[0] ? (p[1] ? 2 : 1) : 0);
    // Emptied for each symbol, so that a warning does not show the value of the one before.
    value_used[0] = '\0';

    if (!*p)
        return SYM_END;
    if (*p == ':')
        return SYM_OK;
    // Generic options branch off before the two-letter lookup, because their number may have any
    // count of digits and the '=' need not be the third character.
    if (*p == 'T')
        return apply_generic(cursor, entry);

    symbol_op op;
    // The third character is read only when the second is not the NUL, which keeps the read inside
    // the text.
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
    case field_kind::path:
        return apply_text(op, rule, cursor, entry);
    case field_kind::address_list:
        return apply_address_list(op, rule, cursor, entry);
    case field_kind::address:
        return apply_address(op, rule, cursor, entry);
    case field_kind::boot_size:
        return apply_boot_size(op, rule, cursor, entry);
    case field_kind::hn_switch:
        return apply_hn_switch(op, rule, entry);
    case field_kind::hw_type:
        return apply_plain(op, rule, cursor, entry, apply_hw_type);
    case field_kind::hw_addr:
        return apply_plain(op, rule, cursor, entry, apply_hw_addr);
    case field_kind::time_offset:
        return apply_plain(op, rule, cursor, entry, apply_time_offset);
    case field_kind::vendor_magic:
        return apply_plain(op, rule, cursor, entry, apply_vendor_magic);
    case field_kind::boot_rules:
        return apply_boot_rules(op, rule, cursor, entry);
    case field_kind::port_id:
        return apply_port_id(op, rule, cursor, entry);
    case field_kind::template_name:
        if (op != symbol_op::set)
            return SYM_BAD_SYNTAX;
        // A template that is not found is only warned about, so the entry stays valid without it.
        inherit_template(entry, cursor);
        return SYM_OK;
    // The host name is read by parse_entry and generic options by the 'T' branch above, so neither
    // has a two-letter form here.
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
    // Works on a copy, because next_field moves the real cursor over the same text.
    const char *p = cursor;
    skip_blanks(&p);
    if (!*p || *p == ':')
        return;
    const char *end = p;
    while (*end && *end != ':')
        end++;
    warn(value_used, "\"%.*s\" after the value is ignored", shown_length(p, end), p);
}

// Evaluates one entry text: the host name first, then field after field until apply_symbol reports
// the end. Returns 0, or -1 for missing or empty text or a refused symbol. After a refusal the
// entry keeps its name and the values taken so far; nothing is released here.
int parse_entry(host_entry *entry, const char *text)
{
    if (!entry || !text || !*text)
        return -1;
    const char *cursor = text;
    start_entry_values(entry);
    entry->host_name = take_shared_string(&cursor);
    // The name is set before any symbol is read, since the messages below take it from
    // entry_being_read.
    set_entry_name(entry->host_name->text);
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
                      entry_being_read(), symbol_being_read(), symbol_message(result));
        // Without warnings the first refusal ends the entry. With them the rest is read too, so
        // that one pass reports every bad symbol, and the result is still -1.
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
    // Octets and own addresses live in the entry itself, not in the values block, so their flags
    // must not travel with a shared block.
    for (const host_field &row : host_fields)
        if (row.inherit != inherit_rule::never && !row.octet && !row.own_address)
            flags |= row.flag | row.follows;
    return flags;
}
inline constexpr host_flags values_flags = values_row_flags();

// Takes one attribute the entry lacks from the template hp2.
void inherit_field(host_entry *hp, const host_entry *hp2, const host_field &row)
{
    // What the entry already has wins over the template, and with several tc= the earlier template
    // wins over the later one.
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
        // A flagged row without a value breaks the rule that the flag and the pointer go together.
        // check_failed must not return, as the next step counts through links.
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
    // Rows without a value, such as hn, reach this point directly: the flag is all they inherit.
    hp->flags |= row.flag;
    // hn and bs: the flag that qualifies the row's own follows the template.
    if (row.inherit == inherit_rule::follow)
        hp->flags = (hp->flags & ~row.follows) | (hp2->flags & row.follows);
}

}  // namespace

// Handles tc=: finds the newest entry of that name and takes from it whatever this entry lacks.
// The work for a template is done in full once and its values block kept, so that later entries
// that start with the same tc= can link to that block instead of copying it row by row.
void inherit_template(host_entry *entry, const char **cursor)
{
    char name[value_buffer_size];
    std::size_t length = sizeof name;
    take_string(cursor, name, &length);
    const host_entry *hp2 = newest_by_name_key(name);
    if (!hp2) {
        log_report_as(report_kind::warning, 3, "can't find tc=\"%s\"", name);
        if (templates_missed())
            templates_missed()->emplace_back(name);
        return;
    }
    if (template_used_hook)
        template_used_hook(hp2);
    // Only the first template found is remembered by name. The string is shared, so it gets a link
    // of its own.
    if (!entry->template_name && hp2->host_name) {
        entry->template_name = hp2->host_name;
        entry->template_name->linkcount++;
    }
    if (templates_taken())
        templates_taken()->push_back(hp2);

    // A kept result fits only an entry with nothing of its own in the values block and none of its
    // flags set; otherwise the block would override what the entry has.
    const bool untouched = values_untouched(entry) && (entry->flags & values_flags) == 0;
    host_flags flags;
    if (host_values *values = untouched ? template_result_for(hp2, &flags) : nullptr) {
        // The entry's link to its old block is given up before the pointer is replaced. The flags
        // can simply be added, since all the bits concerned were clear.
        release_values(entry->values);
        entry->values = values;
        values->linkcount++;
        entry->flags |= flags;
        // The octet rows are not part of the block, so they are still taken one by one under the
        // usual rule.
        for (const host_field &row : host_fields)
            if (row.octet)
                inherit_field(entry, hp2, row);
        return;
    }
    for (const host_field &row : host_fields)
        inherit_field(entry, hp2, row);
    // Kept only if the entry began untouched, for then the block holds the template's values and
    // nothing else. The mask leaves out flags of fields outside the block, which the next entry
    // may not have.
    if (untouched)
        keep_template_result(hp2, entry->values, entry->flags & values_flags);
}
