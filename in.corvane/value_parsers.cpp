// The value parsers of entry texts.

#include "value_parsers.h"

#include "entry_text.h"
#include "hwaddr.h"
#include "interning.h"
#include "lookup.h"
#include "report.h"
#include "scanner.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Set by take_number when the digits ran past 32 bits.
thread_local bool number_cut = false;
// The parsers only read this switch. It belongs to the thread and stays on until whoever set it
// through refuse_cut_address turns it off again.
thread_local bool refuse_cut = false;
thread_local bool refused_as_cut = false;

}  // namespace

// Speaks for the latest take_number on this thread alone, since each call clears the flag first.
// After a numeric address it tells of the last part read, not of the whole address.
bool number_was_cut()
{
    return number_cut;
}

bool &refuse_cut_address()
{
    return refuse_cut;
}

bool &address_refused_as_cut()
{
    return refused_as_cut;
}

// The new value carries one link, which the caller owns and gives up through release_string.
shared_string *take_shared_string(const char **cursor)
{
    char text[value_buffer_size];
    std::size_t length = sizeof text;
    take_string(cursor, text, &length);
    return make_shared_string(text);
}

shared_string *take_interned_string(const char **cursor)
{
    char text[value_buffer_size];
    std::size_t length = sizeof text;
    take_string(cursor, text, &length);
    return intern_text(text);
}

// Builds one option as tag, length and data in work, then puts a longer block in the slot. The
// value must end at a ':'; otherwise the result is -1 with the cursor moved but the slot
// untouched. The two octets before the data and generic_max_data together fill work exactly: 2 +
// 62 = 64.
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
        // The terminating zero is sent as data too, so "ab" has length 3.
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
    // Other entries may link the old block, so it is never grown in place. With 4 octets there
    // already and 3 new data octets, the new block holds 4 + 2 + 3 = 9.
    const std::size_t new_length = old_length + 2 + length;
    auto *block =
        static_cast<shared_bindata *>(zalloc_or_die(sizeof(shared_bindata) + new_length));
    block->linkcount = 1;
    block->length = static_cast<std::uint32_t>(new_length);
    if (old_length)
        std::memcpy(block->data, (*slot)->data, old_length);
    std::memcpy(block->data + old_length, work, 2 + length);
    // Only after the copy: this may be the last link, and the old octets would go with it.
    release_bindata(*slot);
    *slot = block;
    return 0;
}

// Reads addresses parted by blanks or commas until the text ends, one can't be read, or
// max_addresses are taken. A bad address does not undo the ones before it; the caller sees from
// the cursor that text is left. Null means that not one was read.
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
    return intern_address_list(addresses, count);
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
    // The gravest reason wins, as only one is told. The order also guards the index: counts has no
    // text for four parts, so it is read only when count is below 4.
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

// Takes a host name when the first character is a letter, else one to four numeric parts, and
// stores the address in network order. A failed lookup leaves the cursor after the name, but a
// numeric address that fails leaves both cursor and address as they were.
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
        // Gathered after each part, because the next take_number clears number_cut.
        cut = cut || number_cut;
        if (*p != '.')
            break;
        // A fifth part is refused here; a dot with nothing after it fails the digit test at the
        // top of the loop.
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
    // Decided before the cursor and the address are written, so that a refusal changes neither.
    // Without refuse_cut the cut value is accepted and at most warned about.
    refused_as_cut = refuse_cut && address_part_cut(parts, count, cut);
    if (refused_as_cut)
        return -1;
    *cursor = p;
    *address = htonl(value);
    if (reader_warnings)
        warn_address_form(start, p, parts, count, cut, other_base, *address);
    return 0;
}

// Holds the result of take_hw_address after it returns. The next address parsed on the same thread
// overwrites it, so a caller copies the octets before parsing another.
static thread_local std::uint8_t parsed_hw_addr[max_hw_addr_len];

// The hardware type must be known first, as it sets how many octets are read. The cursor moves
// past the whole text even when the address in it turns out bad.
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

    // Parsed into a local array first, so that a bad octet halfway leaves the previous result
    // whole.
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

// The base comes from the prefix as in C: "10" is 10, "010" is 8 and "0x10" is 16. Without any
// digit the result is 0, so callers that need a number check for one first, as take_inet_address
// does.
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
        // The builtins only detect the overflow; the value itself goes on modulo 2 to the 32nd, so
        // 4294967296 gives 0 with number_cut set.
        if (__builtin_mul_overflow(value, base, &scaled) ||
            __builtin_add_overflow(scaled, static_cast<std::uint32_t>(digit), &scaled))
            number_cut = true;
        value = value * base + static_cast<std::uint32_t>(digit);
    }
    *cursor = p;
    return value;
}
