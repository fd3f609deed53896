#include "dhcp.h"

#include "answer.h"
#include "counters.h"
#include "decline.h"
#include "deliver.h"
#include "dovend.h"
#include "dumptab.h"
#include "getif.h"
#include "hwaddr.h"
#include "readfile.h"
#include "report.h"
#include "request.h"
#include "rfc1048.h"
#include "settings.h"
#include "wire.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <syslog.h>

namespace {

constexpr std::uint32_t lease_forever = 0xffffffffu;

// The entry's options one by one; no entry holds more than this many.
constexpr std::size_t max_entry_options = 256;

// One option of the entry's run, tag and length included.
struct piece {
    const std::uint8_t *octets;
    std::size_t size;
    std::uint8_t tag;
};

// Options that this server sets in a DHCP reply itself, or that a reply
// must not carry; an entry's generic options of these tags are left out.
bool server_owned(std::uint8_t tag)
{
    return (tag >= tag_requested_address && tag <= tag_parameter_list) ||
           tag == tag_max_message_size || tag == tag_client_id;
}

// Splits the encoder's run into options, leaving out pads and the ones the
// server owns; stops at the end option or at an option cut short.
std::size_t split_options(std::span<const std::uint8_t> run, piece *pieces)
{
    std::size_t count = 0;
    for_each_option(run, [&](std::uint8_t tag, std::span<const std::uint8_t> value) {
        if (count < max_entry_options && !server_owned(tag))
            pieces[count++] = {value.data() - 2, value.size() + 2, tag};
    });
    return count;
}

// The entry's options in the order they go: those the client asked for in
// option 55 first, in its order, then the others in the encoder's order.
// Linear in the two lists, whatever a client puts in its option 55.
std::size_t order_options(const dhcp_request &request, const piece *pieces, std::size_t count,
                          std::size_t *order)
{
    constexpr std::size_t none = max_entry_options;
    std::size_t first[256];
    std::size_t next[max_entry_options];
    std::fill(std::begin(first), std::end(first), none);
    // Each tag's pieces, chained in the encoder's order.
    for (std::size_t k = count; k-- > 0;) {
        next[k] = first[pieces[k].tag];
        first[pieces[k].tag] = k;
    }
    bool taken[max_entry_options] = {};
    std::size_t n = 0;
    for (std::size_t w = 0; w < request.wanted_count; w++) {
        std::uint8_t tag = request.wanted[w];
        for (std::size_t k = first[tag]; k != none; k = next[k])
            if (!taken[k]) {
                taken[k] = true;
                order[n++] = k;
            }
        first[tag] = none;  // a tag asked for twice is placed once
    }
    for (std::size_t k = 0; k < count; k++)
        if (!taken[k])
            order[n++] = k;
    return n;
}

// Writes the entry's options at the cursor. When they do not all fit, they
// go on in the file and then the sname field (option 52) where those carry
// nothing for this client, each field closed by its own end option; an
// option is placed in the first of these areas with room for it, and one
// that fits in none is reported.
void place_entry_options(std::uint8_t *data, vend_cursor &cursor, const dhcp_request &request,
                         const piece *pieces, std::size_t count, const host_entry *entry)
{
    std::size_t order[max_entry_options];
    count = order_options(request, pieces, count, order);
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; k++)
        total += pieces[k].size;

    constexpr std::size_t overload_option_size = 3;
    struct area {
        vend_cursor room;  // one octet before the field's end stays for its end option
        std::uint8_t field;  // 0 for the options field, else its option 52 bit
    };
    area areas[3] = {{cursor, 0}};
    std::size_t area_count = 1;
    const bool file_free = data[file_offset] == 0;
    const bool sname_free = data[sname_offset] == 0;
    const bool overload = total > static_cast<std::size_t>(vend_budget(cursor)) &&
                          vend_fits(cursor, overload_option_size) && (file_free || sname_free);
    if (overload) {
        areas[0].room.next += overload_option_size;
        if (file_free)
            areas[area_count++] = {{data + file_offset, data + vend_offset - 1}, overload_file};
        if (sname_free)
            areas[area_count++] = {{data + sname_offset, data + file_offset - 1}, overload_sname};
    }
    std::uint8_t used_fields = 0;
    for (std::size_t n = 0; n < count; n++) {
        const piece &p = pieces[order[n]];
        std::size_t a = 0;
        while (a < area_count && !vend_fits(areas[a].room, static_cast<int>(p.size)))
            a++;
        if (a == area_count) {
            report_no_room(entry, option_label(p.tag));
            continue;
        }
        std::memcpy(areas[a].room.next, p.octets, p.size);
        areas[a].room.next += p.size;
        used_fields |= areas[a].field;
    }
    for (std::size_t a = 1; a < area_count; a++) {
        if (!(used_fields & areas[a].field))
            continue;
        // Behind a field's end option its octets are pad.
        vend_cursor &room = areas[a].room;
        *room.next++ = tag_end;
        std::memset(room.next, 0, static_cast<std::size_t>(room.end + 1 - room.next));
    }
    if (used_fields) {
        cursor.next[0] = tag_overload;
        cursor.next[1] = 1;
        cursor.next[2] = used_fields;
    } else if (overload) {
        // Nothing went into the fields: the room set aside for option 52 is
        // closed up.
        std::memmove(cursor.next, cursor.next + overload_option_size,
                     static_cast<std::size_t>(areas[0].room.next - cursor.next) -
                         overload_option_size);
        areas[0].room.next -= overload_option_size;
    }
    cursor.next = areas[0].room.next;
}

// The HTTP boot client's class, told back to it in front of the entry's
// options.
constexpr auto http_class_option = [] {
    std::array<std::uint8_t, 2 + http_client_class.size()> option{
        tag_vendor_class, static_cast<std::uint8_t>(http_client_class.size())};
    std::copy(http_client_class.begin(), http_client_class.end(), option.begin() + 2);
    return option;
}();

// The room the encoder gives the entry's options, more than any reply
// holds: what does not fit it is left out and reported as in a BOOTP area.
constexpr std::size_t encoder_room = 2048;

} // namespace

std::size_t write_dhcp_options(std::uint8_t *data, const dhcp_request &request,
                               std::uint8_t type, in_addr_t server_id,
                               std::span<const std::uint8_t> entry_options,
                               const host_entry *entry, bool to_relay)
{
    const std::size_t limit = std::clamp(request.reply_limit, dhcp_reply_min, dhcp_reply_ceiling);
    // One octet always stays for the end option.
    vend_cursor cursor{data + vend_offset, data + limit - 1};
    std::memcpy(cursor.next, vm_rfc1048, magic_size);
    cursor.next += magic_size;

    // The leading options always fit: a reply has at least 60 octets of
    // room behind the magic.
    *cursor.next++ = tag_message_type;
    *cursor.next++ = 1;
    *cursor.next++ = type;
    append_net32_option(tag_server_id, server_id, cursor);
    if (type != DHCPNAK && request.type != DHCPINFORM)
        append_net32_option(tag_lease_time, htonl(lease_forever), cursor);

    // The relay agent's option goes back to the relay agent alone, whole,
    // as the last option. The server is to copy it into the reply (RFC
    // 3046), so its room is set aside before anything of the client's or
    // the entry's.
    std::size_t relay_size = 0;
    const std::span<const std::uint8_t> relay_info(request.relay_info, request.relay_info_length);
    if (to_relay && request.has_relay_info) {
        relay_size = long_option_size(relay_info.size());
        if (vend_fits(cursor, static_cast<int>(relay_size))) {
            cursor.end -= relay_size;
        } else {
            report_no_room(entry, "(relay agent information)");
            relay_size = 0;
        }
    }
    if (request.has_client_id)
        append_long_option(tag_client_id, {request.client_id, request.client_id_length}, cursor);

    if (type != DHCPNAK) {
        static piece pieces[max_entry_options];
        std::size_t count = split_options(entry_options, pieces);
        place_entry_options(data, cursor, request, pieces, count, entry);
    }

    if (relay_size) {
        cursor.end += relay_size;
        append_long_option(tag_relay_info, relay_info, cursor);
    }
    *cursor.next++ = tag_end;
    std::size_t used = static_cast<std::size_t>(cursor.next - data);
    std::size_t length = std::max(used, dhcp_reply_min);
    std::memset(cursor.next, 0, length - used);
    return length;
}

std::size_t write_dhcp_entry_options(std::uint8_t *data, const dhcp_request &request,
                                     std::uint8_t type, in_addr_t server_id,
                                     const host_entry *entry, int boot_file_size, bool http,
                                     bool to_relay)
{
    static std::uint8_t run[encoder_room];
    std::span<const std::uint8_t> options;
    if (type != DHCPNAK) {
        // Zero octets read as pads: nothing of an earlier run shows behind
        // an area the encoder left without its end option.
        std::memset(run, 0, sizeof run);
        // The HTTP class takes the place of the magic and the octets before it.
        const std::size_t lead = http ? http_class_option.size() - magic_size : 0;
        write_rfc1048_area(run + lead, sizeof run - lead, entry, boot_file_size);
        if (http)
            std::copy(http_class_option.begin(), http_class_option.end(), run);
        const std::size_t from = http ? 0 : magic_size;
        options = {run + from, sizeof run - from};
    }
    return write_dhcp_options(data, request, type, server_id, options, entry, to_relay);
}

const char *dhcp_type_name(std::uint8_t type)
{
    if (type < std::size(dhcp_type_names) && dhcp_type_names[type])
        return dhcp_type_names[type];
    static char other[sizeof "DHCP255"];
    std::snprintf(other, sizeof other, "DHCP%u", type);
    return other;
}

std::uint8_t choose_dhcp_reply(const dhcp_request &request, in_addr_t ciaddr,
                               const dhcp_binding &binding, bool server_id_ours)
{
    switch (request.type) {
    case DHCPDISCOVER:
        return binding.address != 0 && !binding.declined ? DHCPOFFER : 0;
    case DHCPINFORM:
        return DHCPACK;
    case DHCPREQUEST: {
        // The client took another server's offer.
        if (request.has_server_id && !server_id_ours)
            return 0;
        in_addr_t asked = request.has_requested ? request.requested : ciaddr;
        // An address is acknowledged only to the client it is bound to, and
        // only when the client names it.
        if (asked == 0 || !binding.same_client || binding.declined)
            return DHCPNAK;
        return asked == binding.address ? DHCPACK : DHCPNAK;
    }
    default:
        return 0;
    }
}

bool entry_names_client(const host_entry *entry, std::uint8_t htype, const std::uint8_t *chaddr)
{
    if (!has(entry, F_hw_addr))
        return true;
    const hw_info_row *row = hw_info_for(htype);
    return row && entry->hw_type == htype &&
           std::memcmp(entry->hw_addr, chaddr,
                       std::min<std::size_t>(row->addr_len, max_hw_addr_len)) == 0;
}

bool is_relayed(const checked_request &request)
{
    return request.message->giaddr != 0 && request.sender.sin_port == htons(server_port);
}

const relay_port *trusted_port(const checked_request &request)
{
    return names_port(request.port) && is_relayed(request) ? &request.port : nullptr;
}

namespace {

port_id_view id_view(const relay_id &id)
{
    return {id.present, id.octets, id.length};
}

} // namespace

host_entry *entry_of_port(const checked_request &request)
{
    const relay_port *port = trusted_port(request);
    return port ? find_by_port(id_view(port->circuit), id_view(port->remote),
                               request.message->giaddr)
                : nullptr;
}

bool entry_answers_port(const host_entry *entry, const checked_request &request)
{
    const relay_port *port = trusted_port(request);
    if (port && has(entry, port_flags))
        return entry_on_port(entry, id_view(port->circuit), id_view(port->remote));
    return entry_names_client(entry, request.message->htype, request.message->chaddr);
}

const char *dhcp_hw_text(const std::uint8_t *octets, int length)
{
    static char text[3 * 16];
    int n = std::clamp(length, 0, 16);
    char *p = text;
    for (int i = 0; i < n; i++)
        p += std::snprintf(p, 4, i ? ":%02x" : "%02x", octets[i]);
    *p = '\0';
    return text;
}

// ---------------------------------------------------------------------------
// Answers to DHCP clients, from the same entries as BOOTP

namespace {

bool is_own_server_id(in_addr_t id)
{
    return id == my_addr || is_own_address(server_socket, id);
}


// A DHCPNAK carries no address, no server and no boot file, and is always
// broadcast: by the relay agent (the flag asks it to) or by this host.
void answer_dhcp_nak(const checked_request &request, const dhcp_request &dhcp,
                     const client_identity &client, in_addr_t facing)
{
    const bootp_msg *message = request.message;
    in_addr_t refused = dhcp.has_requested ? dhcp.requested : message->ciaddr;
    bootp_msg &reply = begin_reply(request, 0);
    reply.ciaddr = 0;
    reply.siaddr = 0;
    std::memset(reply.sname, 0, sname_size);
    std::memset(reply.file, 0, file_size);
    reply.flags = htons(ntohs(reply.flags) | broadcast_flag);
    std::size_t length = write_dhcp_options(reinterpret_cast<std::uint8_t *>(&reply), dhcp,
                                            DHCPNAK, facing, {}, client.entry,
                                            reply.giaddr != 0);
    deliver_reply(reply, length, {reply_kind::dhcp_nak, 0, false, facing});
    if (!client.quiet)
        system_log(LOG_INFO, "%s %s to %s", dhcp_type_name(DHCPNAK), address_text(refused),
                   dhcp_hw_text(message->chaddr, request.hlen));
}

// Whether a DHCPDECLINE of the entry's address comes as the client's own
// would, or why not: a forged one would deny the client its address.
const char *decline_refusal(const checked_request &request, const host_entry *entry,
                            std::int64_t now)
{
    const bootp_msg *message = request.message;
    const in_addr_t address = entry->ip_addr;
    if (!request.dhcp.has_server_id || !is_own_server_id(request.dhcp.server_id))
        return "no server identifier of this server";
    if (message->giaddr != 0) {
        // A relay agent's giaddr lies on the subnet it serves.
        const in_addr_t mask = has(entry, F_subnet_mask) ? entry->values->subnet_mask : ~0u;
        if ((message->giaddr & mask) != (address & mask))
            return "relayed from another subnet";
    } else {
        if (!interface_faces(server_socket, request.ifindex, address))
            return "arrived by an interface not facing the address";
    }
    if (!take_acknowledged(message->htype, message->chaddr, address, now))
        return "the address was not acknowledged to the client just before";
    return nullptr;
}

} // namespace

dhcp_handling dhcp_handling_of(const checked_request &request)
{
    const dhcp_request &dhcp = request.dhcp;
    if (dhcp.type == DHCPDISCOVER || dhcp.type == DHCPREQUEST || dhcp.type == DHCPINFORM)
        return dhcp_handling::answer;
    bool for_us = !dhcp.has_server_id || is_own_server_id(dhcp.server_id);
    if ((dhcp.type == DHCPDECLINE || dhcp.type == DHCPRELEASE) && for_us)
        return dhcp_handling::notice;
    if (debug_level > 1)
        log_report(6, "ignoring %s from %s", dhcp_type_name(dhcp.type),
                   hw_addr_text(request.message->chaddr, request.hlen));
    return dhcp_handling::none;
}

void act_on_dhcp_notice(const checked_request &request, bool quiet)
{
    const bootp_msg *message = request.message;
    const dhcp_request &dhcp = request.dhcp;
    in_addr_t address = dhcp.type == DHCPDECLINE ? dhcp.requested : message->ciaddr;
    // The client found the address of its own entry in use: another
    // host has it, and the table needs a look. Its entry is the one it was
    // given the address by: its port's, else its hardware address's.
    const host_entry *entry = nullptr;
    if (dhcp.type == DHCPDECLINE && dhcp.has_requested) {
        entry = entry_of_port(request);
        if (!entry && hw_info_for(message->htype))
            entry = find_by_hw(message->htype, message->chaddr);
    }
    if (entry && has(entry, F_ip_addr) && entry->ip_addr == address) {
        const std::int64_t now = decline_clock();
        const char *refused = decline_refusal(request, entry, now);
        if (refused) {
            counts.declines_refused++;
            if (debug_level > 1)
                log_report(6, "ignoring %s %s from %s: %s", dhcp_type_name(dhcp.type),
                           address_text(address), hw_addr_text(message->chaddr, request.hlen),
                           refused);
            return;
        }
        note_declined_address(address, message->htype, message->chaddr, entry, now);
        system_log(LOG_WARNING,
                   "%s %s from %s (%s): the address is in use by another host, check the "
                   "configuration; not offered for %ld minutes",
                   dhcp_type_name(dhcp.type), address_text(address),
                   dhcp_hw_text(message->chaddr, request.hlen), entry_name(entry),
                   static_cast<long>(decline_seconds / 60));
    } else if (!quiet) {
        system_log(LOG_INFO, "%s %s from %s", dhcp_type_name(dhcp.type), address_text(address),
                   dhcp_hw_text(message->chaddr, request.hlen));
    }
}

std::uint8_t answer_dhcp(const checked_request &request, const client_identity &client)
{
    const bootp_msg *message = request.message;
    const dhcp_request &dhcp = request.dhcp;
    const host_entry *entry = client.entry;
    // A client that knows its address keeps it when it was found by it; one
    // found by its port is bound to the port's address, whatever it asks.
    in_addr_t address = message->ciaddr != 0 && !client.by_port ? message->ciaddr : client.yiaddr;
    const dhcp_binding binding{address, client.by_port || entry_answers_port(entry, request),
                               address_declined(address, decline_clock())};
    std::uint8_t type = choose_dhcp_reply(dhcp, message->ciaddr, binding,
                                          dhcp.has_server_id && is_own_server_id(dhcp.server_id));
    if (!type) {
        if (debug_level > 1)
            log_report(6, "no answer to %s from %s", dhcp_type_name(dhcp.type),
                       hw_addr_text(message->chaddr, request.hlen));
        counts.ignored++;
        return 0;
    }
    // This host's address toward the client.
    in_addr_t toward = message->giaddr     ? message->giaddr
                       : message->ciaddr   ? message->ciaddr
                       : address           ? address
                                           : dhcp.requested;
    const interface_record *nearest = best_interface_for(server_socket, toward);
    in_addr_t facing = nearest ? nearest->address : my_addr;
    // The reply fits the interface it leaves by as well as the client.
    dhcp_request sized = dhcp;
    sized.reply_limit = dhcp_reply_limit(dhcp, nearest ? nearest->mtu : 0);
    if (type == DHCPNAK) {
        answer_dhcp_nak(request, sized, client, facing);
        counts.naks++;
        return DHCPNAK;
    }

    const boot_answer boot = choose_boot_answer(request, entry);
    bootp_msg &reply = begin_reply(request, dhcp.type == DHCPINFORM ? 0 : address);
    if (type == DHCPOFFER)
        reply.ciaddr = 0;
    // A DHCP reply names in siaddr the server that option 54 names.
    reply.siaddr = boot_server_for(entry, boot, facing);
    int boot_size_octets = compose_boot_file(reply, entry, boot);
    // RFC 1048 options are all a DHCP client reads, whatever the magic.
    report_vendor_magic(reply);
    // The reply goes to the relay agent when the request came through one
    // and the entry names no other address.
    const bool to_relay = reply.giaddr != 0 && !has(entry, F_reply_address);
    std::size_t length =
        write_dhcp_entry_options(reinterpret_cast<std::uint8_t *>(&reply), sized, type, facing,
                                 entry, boot_size_octets, boot.http, to_relay);
    if (debug_level > 1)
        log_report(6, "%s", "sending reply (with RFC1048 options)");
    in_addr_t override = has(entry, F_reply_address) ? entry->values->reply_address : 0;
    (type == DHCPOFFER ? counts.offers : counts.acks)++;
    // An ACK that names no address (to an INFORM without ciaddr) cannot go
    // to one: it is broadcast.
    deliver_reply(reply, length,
                  {reply_kind::dhcp, override, client.arp_vouched && reply.yiaddr != 0, facing});
    if (type == DHCPACK && dhcp.type == DHCPREQUEST)
        note_acknowledged(message->htype, message->chaddr, reply.yiaddr, decline_clock());
    if (!client.quiet)
        system_log(LOG_INFO, "%s %s to %s", dhcp_type_name(type),
                   address_text(reply.yiaddr ? reply.yiaddr : reply.ciaddr),
                   dhcp_hw_text(message->chaddr, request.hlen));
    return type;
}
