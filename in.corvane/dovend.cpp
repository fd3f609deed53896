#include "dovend.h"

#include "readfile.h"
#include "report.h"
#include "rfc1048.h"
#include "wire.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace {

constexpr int address_octets = 4;
// Tag, length and one address: the least an address option can be.
constexpr int address_option_minimum = 2 + address_octets;
// The most addresses one option's length octet can count; only the larger
// area of a DHCP reply could hold more.
constexpr std::uint32_t address_option_maximum = 255 / address_octets;
constexpr int boot_block_size = 512;

// The index in host_fields of the first row that sends each tag, found once
// at compile time: every reply looks its options' rows up here.
constexpr std::size_t no_row = std::size(host_fields);
constexpr auto row_at_tag = [] {
    std::array<std::size_t, 256> at{};
    // no_row is one past the last valid index, so it can't be confused with a real row.
    at.fill(no_row);
    // Rows with tag 0 are passed over, and a later row with a tag already seen doesn't replace the
    // first.
    for (std::size_t i = 0; i < std::size(host_fields); i++)
        if (host_fields[i].tag != 0 && at[host_fields[i].tag] == no_row)
            at[host_fields[i].tag] = i;
    return at;
}();

constexpr bool every_option_has_a_row()
{
    for (std::uint8_t tag : rfc1048_order)
        if (row_at_tag[tag] == no_row)
            return false;
    return true;
}
// option_field indexes host_fields without a check; this keeps the lookup in bounds for the tags
// of rfc1048_order.
static_assert(every_option_has_a_row());

void put_octet(std::uint8_t octet, vend_cursor &cursor)
{
    *cursor.next++ = octet;
}

} // namespace

// A negative size is refused too, as it would otherwise pass the comparison with the budget.
bool vend_fits(const vend_cursor &cursor, int size)
{
    return size >= 0 && size <= vend_budget(cursor);
}

// The value must already be in network order, since put_net32 copies its octets unchanged.
bool append_net32_option(std::uint8_t tag, std::uint32_t value, vend_cursor &cursor)
{
    if (!vend_fits(cursor, 2 + address_octets))
        return false;
    put_octet(tag, cursor);
    put_octet(address_octets, cursor);
    put_net32(value, &cursor.next);
    return true;
}

bool append_uint16_option(std::uint8_t tag, std::uint16_t value, vend_cursor &cursor)
{
    if (!vend_fits(cursor, 4))
        return false;
    put_octet(tag, cursor);
    put_octet(2, cursor);
    // The value comes in host order and goes out high octet first: 3 is sent as 0, 3.
    put_octet(static_cast<std::uint8_t>(value >> 8), cursor);
    put_octet(static_cast<std::uint8_t>(value), cursor);
    return true;
}

bool append_text_option(std::uint8_t tag, const shared_string *text, vend_cursor &cursor)
{
    // The terminating NUL is sent and counted, so "abc" has length 4 and takes 6 octets. The
    // longest text that can go out has 254 characters, because the length must fit one octet.
    std::size_t n = std::strlen(text->text) + 1;
    if (n > 255 || !vend_fits(cursor, static_cast<int>(n) + 2))
        return false;
    put_octet(tag, cursor);
    put_octet(static_cast<std::uint8_t>(n), cursor);
    std::memcpy(cursor.next, text->text, n);
    cursor.next += n;
    return true;
}

void report_no_room(const host_entry *entry, const char *label)
{
    log_report(5, "%s: No room for \"%s\" option", entry_name(entry), label);
}

void put_net32(in_addr_t value, std::uint8_t **cursor)
{
    // The value is already in network order; its octets go out as stored.
    std::memcpy(*cursor, &value, address_octets);
    *cursor += address_octets;
}

// Returns how many addresses were left out, or 1 when not even one fits; 0 means the list is
// absent or went out whole. With ample room, a list of 70 addresses sends 63, writes length 252
// and returns 7.
int append_address_option(std::uint8_t tag, const in_addr_list *list, vend_cursor &cursor)
{
    if (!list)
        return 0;
    if (!vend_fits(cursor, address_option_minimum))
        return 1;
    put_octet(tag, cursor);
    // The count isn't known until the loop ends, so a zero holds the place of the length octet and
    // is overwritten afterwards.
    std::uint8_t *length = cursor.next;
    put_octet(0, cursor);
    std::uint32_t written = 0;
    while (written < list->addrcount && written < address_option_maximum &&
           vend_fits(cursor, address_octets))
        put_net32(list->addr[written++], &cursor.next);
    *length = static_cast<std::uint8_t>(written * address_octets);
    return static_cast<int>(list->addrcount - written);
}

// Returns the octets of the options passed over for lack of room. Such an option doesn't end the
// walk: a shorter one after it may still be copied.
int append_generic_options(const shared_bindata *block, vend_cursor &cursor)
{
    if (!block)
        return 0;
    int skipped = 0;
    std::uint32_t at = 0;
    while (at < block->length && vend_budget(cursor) > 0) {
        std::uint8_t tag = block->data[at];
        // A pad is a lone octet without a length, so it must be handled before the next octet is
        // read as one.
        if (tag == tag_pad) {
            put_octet(tag_pad, cursor);
            at++;
            continue;
        }
        if (tag == tag_end)
            break;
        // An option whose length octet or data would lie beyond the stored
        // block is not an option at all: the walk ends there.
        if (at + 1 >= block->length)
            break;
        std::uint32_t size = 2u + block->data[at + 1];
        // Comparing with what remains avoids adding to at; the subtraction can't wrap because at
        // is below length. With length 5, at 3 and a length octet of 4, size is 6 against 2
        // remaining, so the walk ends.
        if (size > block->length - at)
            break;
        if (vend_fits(cursor, static_cast<int>(size))) {
            std::memcpy(cursor.next, &block->data[at], size);
            cursor.next += size;
        } else {
            skipped += static_cast<int>(size);
        }
        at += size;
    }
    return skipped;
}

// The tag must have a row in host_fields, as each tag in rfc1048_order does.
const host_field &option_field(std::uint8_t tag)
{
    return host_fields[row_at_tag[tag]];
}

const char *option_label(std::uint8_t tag)
{
    // Only tags from rfc1048_order reach option_field, which has no answer for a tag without a
    // row.
    for (std::uint8_t sent : rfc1048_order)
        if (sent == tag)
            return option_field(tag).symbol;
    return "(generic)";
}

// Keeps absent, where the entry has nothing to send, apart from no_room, where a value exists but
// didn't fit; callers report only the latter.
option_put put_field_option(const host_field &row, const host_entry *entry, int boot_file_size,
                            vend_cursor &cursor)
{
    auto put = [](bool fitted) { return fitted ? option_put::written : option_put::no_room; };
    switch (row.kind) {
    case field_kind::address:
        if (!has(entry, row.flag))
            return option_put::absent;
        return put(append_net32_option(row.tag, field_address(entry, row), cursor));
    case field_kind::time_offset:
        if (!has(entry, row.flag))
            return option_put::absent;
        // The number is held in host order, hence htonl. A negative offset goes out in two's
        // complement: -3600 becomes FF FF F1 F0.
        return put(append_net32_option(
            row.tag, htonl(static_cast<std::uint32_t>(entry->values->*row.number)), cursor));
    case field_kind::boot_size: {
        if (!has(entry, row.flag))
            return option_put::absent;
        // When the follows flag is set, the count comes from the file size, rounded up: 1025
        // octets give (1025 + 511) / 512 = 3 blocks. The sum is done in 64 bits so that a size
        // near the int limit can't overflow.
        std::uint32_t blocks =
            has(entry, row.follows)
                ? static_cast<std::uint32_t>(
                      (static_cast<std::int64_t>(boot_file_size) + boot_block_size - 1) /
                      boot_block_size)
                : static_cast<std::uint32_t>(entry->values->*row.number);
        // The count goes out in 16 bits.
        return put(append_uint16_option(row.tag, static_cast<std::uint16_t>(blocks), cursor));
    }
    case field_kind::address_list:
        if (!has(entry, row.flag) || !(entry->values->*row.list))
            return option_put::absent;
        // A list cut short counts as no_room, though the addresses that did fit stay in the
        // output.
        return put(append_address_option(row.tag, entry->values->*row.list, cursor) == 0);
    case field_kind::hn_switch:
        // The entry's own name, sent when hn is set and asks for it.
        if (!has(entry, row.flag) || !has(entry, row.follows) || !entry->host_name)
            return option_put::absent;
        return put(append_text_option(row.tag, entry->host_name, cursor));
    case field_kind::string:
    case field_kind::path:
        if (!has(entry, row.flag) || !(entry->values->*row.string))
            return option_put::absent;
        return put(append_text_option(row.tag, entry->values->*row.string, cursor));
    default:
        return option_put::absent;
    }
}

void write_rfc1048_area(std::uint8_t *area, std::size_t size, const host_entry *entry,
                        int boot_file_size)
{
    std::uint8_t *const end = area + size;
    vend_cursor cursor{area, end};
    std::memcpy(cursor.next, vm_rfc1048, magic_size);
    cursor.next += magic_size;

    bool mask_written = false;
    bool stopped = false;
    for (std::uint8_t tag : rfc1048_order) {
        const host_field &row = option_field(tag);
        // A gateway list goes only behind the mask it belongs with.
        if (tag == tag_gateway && !mask_written)
            continue;
        if (tag == tag_exten_file && cursor.next < cursor.end)
            cursor.end--;
        const option_put put = put_field_option(row, entry, boot_file_size, cursor);
        if (tag == tag_subnet_mask)
            mask_written = put == option_put::written;
        // The first option after the magic always has room; only a mask and
        // 13 or more gateways leave less than the boot size's four octets,
        // and a list cut short or a boot size left out is not reported.
        if (tag == tag_subnet_mask || tag == tag_gateway || tag == tag_boot_size)
            continue;
        if (put == option_put::no_room) {
            report_no_room(entry, row.symbol);
            if (tag == tag_exten_file)
                return;
            stopped = true;
            break;
        }
        if (tag == tag_exten_file && put == option_put::written) {
            *cursor.next++ = tag_end;
            return;
        }
    }
    if (!stopped && has(entry, F_generic) && append_generic_options(entry->values->generic, cursor))
        report_no_room(entry, "(generic)");
    cursor.end = end;
    if (!vend_fits(cursor, 1)) {
        report_no_room(entry, "(end)");
        return;
    }
    *cursor.next++ = tag_end;
    std::memset(cursor.next, tag_pad, static_cast<std::size_t>(vend_budget(cursor)));
}

std::size_t long_option_size(std::size_t size)
{
    constexpr std::size_t most = 255;
    const std::size_t options = size == 0 ? 1 : (size + most - 1) / most;
    return size + 2 * options;
}

bool append_long_option(std::uint8_t tag, std::span<const std::uint8_t> value,
                        vend_cursor &cursor)
{
    constexpr std::size_t most = 255;
    if (!vend_fits(cursor, static_cast<int>(long_option_size(value.size()))))
        return false;
    do {
        const std::size_t n = std::min(value.size(), most);
        put_octet(tag, cursor);
        put_octet(static_cast<std::uint8_t>(n), cursor);
        std::memcpy(cursor.next, value.data(), n);
        cursor.next += n;
        value = value.subspan(n);
    } while (!value.empty());
    return true;
}
