/*
 * Turns a checked BOOTP request into its reply and hands it to delivery. The reply starts as a
 * copy of the request in one shared buffer, so each step edits what the client sent: server
 * address, boot file, then vendor area. The magic in that area, the client's or the entry's,
 * selects the RFC 1048 or ZOR writer.
 */
#include "bootp.h"

#include "counters.h"
#include "deliver.h"
#include "dovend.h"
#include "readfile.h"
#include "report.h"
#include "rfc1048.h"
#include "settings.h"

#include <cstring>

namespace {

// ZOR area layout: offsets in the vendor area.
constexpr std::size_t zor_flags_at = 4;
constexpr std::size_t zor_subnet_mask_at = 8;
constexpr std::size_t zor_gateway_at = 12;
constexpr std::size_t zor_domain_server_at = 16;
constexpr std::size_t zor_name_server_at = 24;
constexpr std::size_t zor_time_server_at = 32;
constexpr std::uint32_t zor_subnet_mask_valid = 1;

// Copies the octets unchanged, in the order the address is held, and needs no alignment of the
// offset.
void put_address_at(std::uint8_t *area, std::size_t offset, in_addr_t address)
{
    std::memcpy(area + offset, &address, sizeof address);
}

// The vendor area by its magic, the entry's own magic first.
void fill_vendor_area(bootp_msg &reply, const host_entry *entry, int boot_size_octets)
{
    report_vendor_magic(reply);
    // This must precede the comparisons below: the entry's magic replaces the client's and so
    // decides the format.
    if (has(entry, F_vendor_magic))
        std::memcpy(reply.vend, entry->values->vendor_magic, magic_size);
    const char *how;
    if (std::memcmp(reply.vend, vm_rfc1048, magic_size) == 0) {
        fill_rfc1048_area(&reply, entry, boot_size_octets);
        how = "sending reply (with RFC1048 options)";
    } else if (std::memcmp(reply.vend, vm_zor, magic_size) == 0) {
        fill_zor_area(&reply, entry);
        how = "sending reply (with ZOR options)";
    } else {
        // With any other magic, the rest of the area goes back as the client sent it.
        how = "sending reply (with no options)";
    }
    if (debug_level > 1)
        log_report(6, "%s", how);
}

} // namespace

void answer_bootp(const checked_request &request, const client_identity &client)
{
    const host_entry *entry = client.entry;
    const boot_answer boot = choose_boot_answer(request, entry);
    bootp_msg &reply = begin_reply(request, client.yiaddr);
    reply.siaddr = boot_server_for(entry, boot, 0);
    // Comes before the vendor area, which takes the size found here; 0 means not asked for or not
    // determined.
    int boot_size_octets = compose_boot_file(reply, entry, boot);
    fill_vendor_area(reply, entry, boot_size_octets);
    in_addr_t override = has(entry, F_reply_address) ? entry->values->reply_address : 0;
    // The reply goes out at the request's own length.
    deliver_reply(reply, request.length, {reply_kind::bootp, override, client.arp_vouched, 0});
    counts.bootp_replies++;
}

// ---------------------------------------------------------------------------
// Vendor areas

void fill_rfc1048_area(bootp_msg *message, const host_entry *entry, int boot_file_size)
{
    write_rfc1048_area(message->vend, vend_size, entry, boot_file_size);
}

void fill_zor_area(bootp_msg *message, const host_entry *entry)
{
    std::uint8_t *area = message->vend;
    // Clears the octets copied from the request, so fields the entry lacks read as zero.
    std::memset(area, 0, vend_size);
    std::memcpy(area, vm_zor, magic_size);

    // The flags word travels in this host's own byte order.
    std::uint32_t flags = 0;
    if (has(entry, F_subnet_mask)) {
        put_address_at(area, zor_subnet_mask_at, entry->values->subnet_mask);
        flags |= zor_subnet_mask_valid;
        // A gateway is written only beside a subnet mask, and only the first of its list.
        if (has(entry, F_gateway) && entry->values->gateway && entry->values->gateway->addrcount > 0)
            put_address_at(area, zor_gateway_at, entry->values->gateway->addr[0]);
    }
    std::memcpy(area + zor_flags_at, &flags, sizeof flags);

    auto put_first_two = [&](host_flags flag, const in_addr_list *list, std::size_t offset) {
        if (!has(entry, flag) || !list)
            return;
        // Each list has room for two addresses: name servers go to offsets 24 and 28, and a third
        // is dropped.
        for (std::uint32_t k = 0; k < 2 && k < list->addrcount; k++)
            put_address_at(area, offset + 4 * k, list->addr[k]);
    };
    // The lists are read before their flags are tested, so entry must not be null here.
    put_first_two(F_domain_server, entry->values->domain_server, zor_domain_server_at);
    put_first_two(F_name_server, entry->values->name_server, zor_name_server_at);
    put_first_two(F_time_server, entry->values->time_server, zor_time_server_at);
}
