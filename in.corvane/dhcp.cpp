#include "dhcp.h"

#include "answer.h"
#include "clock.h"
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

constexpr std::size_t sname_offset = offsetof(bootp_msg, sname);
constexpr std::size_t file_offset = offsetof(bootp_msg, file);
constexpr std::size_t vend_offset = offsetof(bootp_msg, vend);
constexpr std::size_t magic_size = sizeof vm_rfc1048;
constexpr std::uint8_t overload_file = 1;
constexpr std::uint8_t overload_sname = 2;

constexpr std::uint32_t lease_forever = 0xffffffffu;

// The entry's options one by one; no entry holds more than this many.
constexpr std::size_t max_entry_options = 256;

// One option of the entry's: written from its field-table row, or copied
// from octets (a stored generic option, the HTTP class, a given run).
struct piece {
    const host_field *row;
    const std::uint8_t *octets;  // when there is no row
    std::size_t size;
    std::uint8_t tag;
};

// Where the entry's options come from, and what a piece written from a row
// needs.
struct option_source {
    const host_entry *entry;
    int boot_file_size;
};

in_addr_t address_at(const std::uint8_t *p)
{
    in_addr_t address;
    std::memcpy(&address, p, sizeof address);
    return address;
}

void append_list(std::uint8_t *list, std::size_t *count, const std::uint8_t *data,
                 std::size_t size)
{
    // A list given in several options is one list (RFC 3396); what does
    // not fit the buffer is left out.
    std::size_t n = std::min(size, dhcp_list_size - *count);
    std::memcpy(list + *count, data, n);
    *count += n;
}

// An option 53 is taken only as one octet naming a type from 1 to 8, and
// only when every option 53 of the message names the same type: a message
// that could be read two ways is not answered at all.
void note_message_type(std::size_t size, const std::uint8_t *value, dhcp_request *out)
{
    if (out->fault != dhcp_type_fault::none)
        return;
    if (size != 1) {
        out->fault = dhcp_type_fault::length;
        out->fault_value = static_cast<std::uint8_t>(size);
    } else if (value[0] < DHCPDISCOVER || value[0] > DHCPINFORM) {
        out->fault = dhcp_type_fault::value;
        out->fault_value = value[0];
    } else if (out->type != 0 && out->type != value[0]) {
        out->fault = dhcp_type_fault::disagree;
        out->fault_value = value[0];
    } else {
        out->type = value[0];
    }
}

// One run of options from begin up to end or its end option. Returns the
// overload value seen, 0 for none.
std::uint8_t read_options(const std::uint8_t *data, std::size_t begin, std::size_t end,
                          dhcp_request *out)
{
    std::uint8_t overload = 0;
    for_each_option({data + begin, end - begin}, [&](std::uint8_t tag,
                                                     std::span<const std::uint8_t> option) {
        const std::size_t size = option.size();
        const std::uint8_t *value = option.data();
        switch (tag) {
        case tag_message_type:
            note_message_type(size, value, out);
            break;
        case tag_requested_address:
            if (size == 4) {
                out->has_requested = true;
                out->requested = address_at(value);
            }
            break;
        case tag_server_id:
            if (size == 4) {
                out->has_server_id = true;
                out->server_id = address_at(value);
            }
            break;
        case tag_overload:
            if (size == 1)
                overload = value[0];
            break;
        case tag_max_message_size:
            if (size == 2)
                out->max_message_size = (std::size_t{value[0]} << 8) | value[1];
            break;
        case tag_parameter_list:
            append_list(out->wanted, &out->wanted_count, value, size);
            break;
        case tag_client_id:
            out->has_client_id = true;
            append_list(out->client_id, &out->client_id_length, value, size);
            break;
        case tag_relay_info:
            out->has_relay_info = true;
            append_list(out->relay_info, &out->relay_info_length, value, size);
            break;
        default:
            break;
        }
    });
    return overload;
}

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
            pieces[count++] = {nullptr, value.data() - 2, value.size() + 2, tag};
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
                         const piece *pieces, std::size_t count, const option_source &source)
{
    const host_entry *entry = source.entry;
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
        if (p.row) {
            // Written again where it goes, in room of exactly its size.
            vend_cursor exact{areas[a].room.next, areas[a].room.next + p.size};
            put_field_option(*p.row, entry, source.boot_file_size, exact);
        } else {
            std::memcpy(areas[a].room.next, p.octets, p.size);
        }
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
constexpr std::uint8_t http_class_option[] = {tag_vendor_class, 10, 'H', 'T', 'T', 'P',
                                              'C',              'l', 'i', 'e', 'n', 't'};

// The room the encoder gives the entry's options, more than any reply
// holds: what does not fit it is left out and reported as in a BOOTP area.
constexpr std::size_t encoder_room = 2048;

// The entry's options in the encoder's order (the HTTP class first when
// http), without those the server sets itself. Each is measured by writing
// it once; it is written again where it goes.
std::size_t collect_entry_options(const option_source &source, bool http, piece *pieces)
{
    const host_entry *entry = source.entry;
    std::size_t count = 0;
    auto add = [&](const piece &p) {
        if (count < max_entry_options && !server_owned(p.tag))
            pieces[count++] = p;
    };
    const std::size_t lead = http ? sizeof http_class_option - magic_size : 0;
    std::size_t left = encoder_room - lead - magic_size;
    if (http)
        add({nullptr, http_class_option, sizeof http_class_option, tag_vendor_class});
    std::uint8_t measured[2 + 255];
    auto take = [&](std::uint8_t tag, std::size_t room) {
        const host_field &row = option_field(tag);
        vend_cursor cursor{measured, measured + std::min(room, sizeof measured)};
        option_put put = put_field_option(row, entry, source.boot_file_size, cursor);
        // An address list cut short keeps the addresses that fit.
        auto size = static_cast<std::size_t>(cursor.next - measured);
        if (size) {
            add({&row, nullptr, size, tag});
            left -= size;
        }
        return put;
    };
    if (take(tag_subnet_mask, left) == option_put::written)
        take(tag_gateway, left);
    take(tag_boot_size, left);
    // One octet stays for the end option from here on.
    left = left ? left - 1 : 0;
    switch (take(tag_exten_file, left)) {
    case option_put::written:
        return count;
    case option_put::no_room:
        report_no_room(entry, "ef");
        return count;
    case option_put::absent:
        break;
    }
    for (std::size_t k = rfc1048_rest_at; k < std::size(rfc1048_order); k++) {
        if (take(rfc1048_order[k], left) == option_put::no_room) {
            report_no_room(entry, option_field(rfc1048_order[k]).symbol);
            return count;
        }
    }
    if (!has(entry, F_generic) || !entry->values->generic)
        return count;
    // The stored options one by one; an option that does not fit is
    // skipped, a pad takes its octet.
    const shared_bindata *block = entry->values->generic;
    std::size_t skipped = 0;
    std::uint32_t at = 0;
    while (at < block->length && left > 0) {
        std::uint8_t tag = block->data[at];
        if (tag == tag_pad) {
            left--;
            at++;
            continue;
        }
        if (tag == tag_end || at + 1 >= block->length)
            break;
        std::uint32_t size = 2u + block->data[at + 1];
        if (size > block->length - at)
            break;
        if (size <= left) {
            add({nullptr, &block->data[at], size, tag});
            left -= size;
        } else {
            skipped += size;
        }
        at += size;
    }
    if (skipped)
        report_no_room(entry, "(generic)");
    return count;
}

// The options of a reply from the vendor area on, the entry's being the
// pieces given; see write_dhcp_options.
std::size_t write_reply_options(std::uint8_t *data, const dhcp_request &request,
                                std::uint8_t type, in_addr_t server_id, const piece *pieces,
                                std::size_t count, const option_source &source, bool to_relay)
{
    const host_entry *entry = source.entry;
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
    if (request.has_client_id && vend_fits(cursor, 2 + static_cast<int>(request.client_id_length))) {
        *cursor.next++ = tag_client_id;
        *cursor.next++ = static_cast<std::uint8_t>(request.client_id_length);
        std::memcpy(cursor.next, request.client_id, request.client_id_length);
        cursor.next += request.client_id_length;
    }

    // The relay agent's option goes back to the relay agent alone, as the
    // last option; its room is set aside before the entry's options.
    int relay_size = 0;
    if (to_relay && request.has_relay_info) {
        relay_size = 2 + static_cast<int>(request.relay_info_length);
        if (vend_fits(cursor, relay_size)) {
            cursor.end -= relay_size;
        } else {
            report_no_room(entry, "(relay agent information)");
            relay_size = 0;
        }
    }

    if (type != DHCPNAK)
        place_entry_options(data, cursor, request, pieces, count, source);

    if (relay_size) {
        cursor.end += relay_size;
        *cursor.next++ = tag_relay_info;
        *cursor.next++ = static_cast<std::uint8_t>(request.relay_info_length);
        std::memcpy(cursor.next, request.relay_info, request.relay_info_length);
        cursor.next += request.relay_info_length;
    }
    *cursor.next++ = tag_end;
    std::size_t used = static_cast<std::size_t>(cursor.next - data);
    std::size_t length = std::max(used, dhcp_reply_min);
    std::memset(cursor.next, 0, length - used);
    return length;
}

} // namespace

std::size_t write_dhcp_options(std::uint8_t *data, const dhcp_request &request,
                               std::uint8_t type, in_addr_t server_id,
                               std::span<const std::uint8_t> entry_options,
                               const host_entry *entry, bool to_relay)
{
    static piece pieces[max_entry_options];
    std::size_t count = type == DHCPNAK ? 0 : split_options(entry_options, pieces);
    return write_reply_options(data, request, type, server_id, pieces, count, {entry, 0},
                               to_relay);
}

std::size_t write_dhcp_entry_options(std::uint8_t *data, const dhcp_request &request,
                                     std::uint8_t type, in_addr_t server_id,
                                     const host_entry *entry, int boot_file_size, bool http,
                                     bool to_relay)
{
    static piece pieces[max_entry_options];
    const option_source source{entry, boot_file_size};
    std::size_t count = type == DHCPNAK ? 0 : collect_entry_options(source, http, pieces);
    return write_reply_options(data, request, type, server_id, pieces, count, source, to_relay);
}

int read_dhcp_request(const std::uint8_t *data, std::size_t length, dhcp_request *out)
{
    out->type = 0;
    out->fault = dhcp_type_fault::none;
    if (length < vend_offset + magic_size ||
        std::memcmp(data + vend_offset, vm_rfc1048, magic_size) != 0)
        return 0;
    out->fault_value = 0;
    out->has_requested = false;
    out->requested = 0;
    out->has_server_id = false;
    out->server_id = 0;
    out->overload = 0;
    out->max_message_size = 0;
    out->wanted_count = 0;
    out->has_client_id = false;
    out->client_id_length = 0;
    out->has_relay_info = false;
    out->relay_info_length = 0;
    std::uint8_t overload = read_options(data, vend_offset + magic_size, length, out);
    if (overload & overload_file)
        read_options(data, file_offset, vend_offset, out);
    if (overload & overload_sname)
        read_options(data, sname_offset, file_offset, out);
    out->overload = overload & (overload_file | overload_sname);
    out->reply_limit = dhcp_reply_limit(*out, 0);
    if (out->fault != dhcp_type_fault::none) {
        out->type = 0;
        return dhcp_type_faulty;
    }
    return out->type;
}

bool short_dhcp_message(const std::uint8_t *data, std::size_t length)
{
    if (length < dhcp_message_min || length >= dhcp_reply_min)
        return false;
    static dhcp_request scratch;
    return read_dhcp_request(data, length, &scratch) != 0;
}

std::size_t dhcp_reply_limit(const dhcp_request &request, unsigned mtu)
{
    std::size_t datagram = std::max(request.max_message_size, dhcp_datagram_default);
    std::size_t path = mtu ? mtu : dhcp_datagram_default;
    std::size_t largest = std::min(datagram, path);
    std::size_t limit = largest > ip_udp_header_size ? largest - ip_udp_header_size : 0;
    return std::clamp(limit, dhcp_reply_min, dhcp_reply_ceiling);
}

const char *dhcp_type_fault_text(const dhcp_request &request)
{
    static char text[sizeof "two message type options that disagree"];
    switch (request.fault) {
    case dhcp_type_fault::length:
        std::snprintf(text, sizeof text, "message type option of length %u", request.fault_value);
        break;
    case dhcp_type_fault::value:
        std::snprintf(text, sizeof text, "message type %u", request.fault_value);
        break;
    case dhcp_type_fault::disagree:
        std::snprintf(text, sizeof text, "two message type options that disagree");
        break;
    case dhcp_type_fault::none:
        text[0] = '\0';
        break;
    }
    return text;
}

const char *dhcp_type_name(std::uint8_t type)
{
    static constexpr std::array<const char *, 9> names = {
        nullptr,        "DHCPDISCOVER", "DHCPOFFER",   "DHCPREQUEST", "DHCPDECLINE",
        "DHCPACK",      "DHCPNAK",      "DHCPRELEASE", "DHCPINFORM",
    };
    if (type < names.size() && names[type])
        return names[type];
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

constexpr std::size_t sname_size = sizeof(bootp_msg{}.sname);
constexpr std::size_t file_size = sizeof(bootp_msg{}.file);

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
    // host has it, and the table needs a look.
    const host_entry *entry =
        dhcp.type == DHCPDECLINE && dhcp.has_requested && hw_info_for(message->htype)
            ? find_by_hw(message->htype, message->chaddr)
            : nullptr;
    if (entry && has(entry, F_ip_addr) && entry->ip_addr == address) {
        const std::int64_t now = monotonic_seconds();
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
    // A client that knows its address keeps it; it was found by it.
    in_addr_t address = message->ciaddr != 0 ? message->ciaddr : client.yiaddr;
    const dhcp_binding binding{address,
                               entry_names_client(entry, message->htype, message->chaddr),
                               address_declined(address, monotonic_seconds())};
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
        note_acknowledged(message->htype, message->chaddr, reply.yiaddr, monotonic_seconds());
    if (!client.quiet)
        system_log(LOG_INFO, "%s %s to %s", dhcp_type_name(type),
                   address_text(reply.yiaddr ? reply.yiaddr : reply.ciaddr),
                   dhcp_hw_text(message->chaddr, request.hlen));
    return type;
}
