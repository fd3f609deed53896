#include "serve.h"

#include "bootp.h"
#include "clock.h"
#include "counters.h"
#include "dhcp.h"
#include "parked.h"
#include "hwaddr.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"
#include "settings.h"
#include "unknown.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <syslog.h>

namespace {

// Hardware addresses whose requests leave no system log lines.
constexpr std::string_view quiet_prefixes[] = {"08.00.09", "00.00.C0.8D.BE.2C"};

const char *type_name_of(int type)
{
    const hw_info_row *row = hw_info_for(type);
    return row ? row->type_name : "Unknown";
}

bool is_quiet(std::string_view hw_text)
{
    for (std::string_view prefix : quiet_prefixes)
        if (hw_text.starts_with(prefix))
            return true;
    return false;
}

// A request for another server is dropped; one for no server in particular,
// or whose sname field carries options, is for this one.
bool addressed_to_us(const checked_request &request)
{
    const bootp_msg *message = request.message;
    if (request.dhcp.overload & overload_sname)
        return true;
    std::string_view sname(message->sname, strnlen(message->sname, sname_size));
    if (sname.empty() || sname == std::string_view(my_hostname))
        return true;
    if (debug_level > 0)
        log_report(6, "ignoring request for server %s from client at %s address %s",
                   escaped(sname).text, type_name_of(message->htype),
                   hw_addr_text(message->chaddr, request.hlen));
    return false;
}

// The entry of a client that knows its address, or nullptr.
host_entry *find_client_by_ip(const checked_request &request, const client_identity &client)
{
    const bootp_msg *message = request.message;
    system_log(LOG_INFO, "req from IP addr %s", address_text(message->ciaddr));
    host_entry *entry = find_by_ip(message->ciaddr);
    if (!entry)
        entry = find_net_entry(message->ciaddr);
    if (!entry && !client.quiet)
        system_log(LOG_NOTICE, "IP address not found: %s", address_text(message->ciaddr));
    return entry;
}

// The entry of a client that does not know its address, by its hardware
// address or its vendor class; the address to give is set from what was
// found. When the client's name is still being asked for, asked holds it
// and there is no entry yet.
host_entry *find_client_by_hw(const checked_request &request, client_identity *client,
                              char (&asked)[class_host_name_size])
{
    const bootp_msg *message = request.message;
    // A request served again wrote these lines on its first pass.
    const bool again = request.answer != nullptr;
    if (!client->quiet && !again)
        system_log(LOG_INFO, "req from hw addr %s, gw %s\n",
                   hw_addr_text(message->chaddr, request.hlen), address_text(message->giaddr));
    const hw_info_row *row = hw_info_for(message->htype);
    int key_length = row ? row->addr_len : request.hlen;
    if (message->hlen != key_length && !again)
        log_report(5, "bad addr len from %s address %s", type_name_of(message->htype),
                   hw_addr_text(message->chaddr, key_length));
    host_entry *entry = nullptr;
    // No entry carries a type without a row, so only listed types are
    // looked up by hardware address.
    if (row)
        entry = find_by_hw(message->htype, message->chaddr);
    if (entry) {
        client->yiaddr = entry->ip_addr;
        // The database pairs this address with these hardware octets.
        client->arp_vouched = has(entry, F_ip_addr) && entry->ip_addr != 0 &&
                              message->hlen == key_length;
    } else {
        const char *name = request.class_name;
        in_addr_t named = 0;
        int found = -1;
        if (name[0] != '\0') {
            if (request.answer) {
                found = request.answer->result;
                named = request.answer->address;
            } else {
                found = resolve_client_name(name, &named, request_source(request));
            }
        }
        if (found == lookup_waiting) {
            std::memcpy(asked, name, sizeof asked);
            return nullptr;
        }
        if (found == 0) {
            client->yiaddr = named;
            entry = find_by_ip(named);
            if (!entry)
                entry = find_net_entry(named);
        }
    }
    if (!entry && !client->quiet)
        system_log(LOG_NOTICE, "unknown hw addr %s gw %s",
                   hw_addr_text(message->chaddr, request.hlen), address_text(message->giaddr));
    return entry;
}

} // namespace

identified identify(const checked_request &request, client_identity *client,
                    char (&asked)[class_host_name_size])
{
    const bootp_msg *message = request.message;
    asked[0] = '\0';
    *client = {nullptr, message->yiaddr, false, false};
    if (request.dhcp.fault != dhcp_type_fault::none) {
        // Read as BOOTP or as one of two types, it could get a reply meant
        // for another message: it gets none.
        if (debug_level > 1)
            log_report(6, "ignoring request from %s address %s: %s", type_name_of(message->htype),
                       hw_addr_text(message->chaddr, request.hlen), dhcp_type_fault_text(request.dhcp));
        return identified::dropped;
    }
    if (!addressed_to_us(request))
        return identified::ignored;
    // Every request is judged by its own hardware address, so one client's
    // silence never carries over to another's request.
    client->quiet = is_quiet(hw_addr_text(message->chaddr, request.hlen));
    if (request.dhcp.type) {
        switch (dhcp_handling_of(request)) {
        case dhcp_handling::answer:
            break;
        case dhcp_handling::notice:
            return identified::notice;
        case dhcp_handling::none:
            return identified::ignored;
        }
    }
    client->entry = message->ciaddr != 0 ? find_client_by_ip(request, *client)
                                         : find_client_by_hw(request, client, asked);
    if (client->entry)
        return identified::found;
    return message->ciaddr == 0 && asked[0] != '\0' ? identified::waiting : identified::unknown;
}

served serve_request(const checked_request &request)
{
    // A parked request served again was counted when it came.
    if (!request.answer)
        counts.requests++;
    client_identity client;
    char asked[class_host_name_size];
    switch (identify(request, &client, asked)) {
    case identified::dropped:
        counts.refused++;
        return served::dropped;
    case identified::ignored:
        counts.ignored++;
        return served::ignored;
    case identified::notice:
        act_on_dhcp_notice(request, client.quiet);
        counts.ignored++;
        return served::noticed;
    case identified::unknown:
        counts.unknown++;
        note_unknown_client(request, monotonic_ms());
        return served::unknown;
    case identified::waiting:
        // Parked as it came, and served again once the name is answered;
        // other requests go on meanwhile.
        park_request(request, asked);
        counts.parked++;
        return served::waiting;
    case identified::found:
        break;
    }
    if (!client.quiet)
        system_log(LOG_INFO, "found %s (%s)", address_text(client.entry->ip_addr),
                   entry_name(client.entry));
    if (!request.dhcp.type) {
        answer_bootp(request, client);
        return served::bootp;
    }
    switch (answer_dhcp(request, client)) {
    case DHCPOFFER:
        return served::offer;
    case DHCPACK:
        return served::ack;
    case DHCPNAK:
        return served::nak;
    default:
        return served::ignored;
    }
}

int vendor_class_address(const checked_request &request, in_addr_t *address)
{
    if (request.class_name[0] == '\0')
        return -1;
    return resolve_client_name(request.class_name, address);
}

