#include "dovend.h"

#include "readfile.h"
#include "report.h"
#include "rfc1048.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr int address_octets = 4;
// Tag, length and one address: the least an address option can be.
constexpr int address_option_minimum = 2 + address_octets;
// The most addresses one option's length octet can count; only the larger
// area of a DHCP reply could hold more.
constexpr std::uint32_t address_option_maximum = 255 / address_octets;

void put_octet(std::uint8_t octet, vend_cursor &cursor)
{
    *cursor.next++ = octet;
}

} // namespace

bool vend_fits(const vend_cursor &cursor, int size)
{
    return size >= 0 && size <= vend_budget(cursor);
}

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
    put_octet(static_cast<std::uint8_t>(value >> 8), cursor);
    put_octet(static_cast<std::uint8_t>(value), cursor);
    return true;
}

bool append_text_option(std::uint8_t tag, const shared_string *text, vend_cursor &cursor)
{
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

int append_address_option(std::uint8_t tag, const in_addr_list *list, vend_cursor &cursor)
{
    if (!list)
        return 0;
    if (!vend_fits(cursor, address_option_minimum))
        return 1;
    put_octet(tag, cursor);
    std::uint8_t *length = cursor.next;
    put_octet(0, cursor);
    std::uint32_t written = 0;
    while (written < list->addrcount && written < address_option_maximum &&
           vend_fits(cursor, address_octets))
        put_net32(list->addr[written++], &cursor.next);
    *length = static_cast<std::uint8_t>(written * address_octets);
    return static_cast<int>(list->addrcount - written);
}

int append_generic_options(const shared_bindata *block, vend_cursor &cursor)
{
    if (!block)
        return 0;
    int skipped = 0;
    std::uint32_t at = 0;
    while (at < block->length && vend_budget(cursor) > 0) {
        std::uint8_t tag = block->data[at];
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

int append_rfc1048_options(const host_entry *entry, vend_cursor &cursor)
{
    std::uint8_t *start = cursor.next;
    auto written = [&] { return static_cast<int>(cursor.next - start); };
    auto stop = [&](const char *label) {
        report_no_room(entry, label);
        return written();
    };

    if (has(entry, F_time_offset) &&
        !append_net32_option(tag_time_offset, htonl(static_cast<std::uint32_t>(entry->time_offset)), cursor))
        return stop("to");
    if (has(entry, F_swap_server) && !append_net32_option(tag_swap_server, entry->swap_server, cursor))
        return stop("sw");
    if (has(entry, F_root_path) && entry->root_path &&
        !append_text_option(tag_root_path, entry->root_path, cursor))
        return stop("rp");
    if (has(entry, F_dump_file) && entry->dump_file &&
        !append_text_option(tag_dump_file, entry->dump_file, cursor))
        return stop("df");
    if (has(entry, F_domain_server) && append_address_option(tag_domain_server, entry->domain_server, cursor))
        return stop("ds");
    if (has(entry, F_domain_name) && entry->domain_name &&
        !append_text_option(tag_domain_name, entry->domain_name, cursor))
        return stop("dn");
    if (has(entry, F_name_server) && append_address_option(tag_name_server, entry->name_server, cursor))
        return stop("ns");
    if (has(entry, F_rlp_server) && append_address_option(tag_rlp_server, entry->rlp_server, cursor))
        return stop("rl");
    if (has(entry, F_time_server) && append_address_option(tag_time_server, entry->time_server, cursor))
        return stop("ts");
    if (has(entry, F_lpr_server) && append_address_option(tag_lpr_server, entry->lpr_server, cursor))
        return stop("lp");
    if (has(entry, F_hn_set) && has(entry, F_hn_send) && entry->host_name &&
        !append_text_option(tag_host_name, entry->host_name, cursor))
        return stop("hn");
    if (has(entry, F_cookie_server) && append_address_option(tag_cookie_server, entry->cookie_server, cursor))
        return stop("cs");
    if (has(entry, F_log_server) && append_address_option(tag_log_server, entry->log_server, cursor))
        return stop("lg");
    if (has(entry, F_generic) && append_generic_options(entry->generic, cursor))
        return stop("(generic)");
    return written();
}
