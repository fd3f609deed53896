#include "serve.h"

#include "bootp.h"
#include "counters.h"
#include "dhcp.h"
#include "held.h"
#include "hwaddr.h"
#include "loader.h"
#include "proxy.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"
#include "rfc1048.h"
#include "settings.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <syslog.h>

namespace {

constexpr std::size_t sname_size = sizeof(bootp_msg{}.sname);
constexpr std::size_t vend_offset = offsetof(bootp_msg, vend);
constexpr std::size_t magic_size = sizeof vm_rfc1048;

// The vendor class of clients that name themselves instead of being listed.
constexpr std::string_view norvalix_class = "Norvalix";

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
    if (request.dhcp.type && (request.dhcp.overload & 2))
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
        char name[class_host_name_size];
        in_addr_t named = 0;
        int found = -1;
        if (vendor_class_name(request, name, sizeof name) == 0) {
            if (request.answer) {
                found = request.answer->result;
                named = request.answer->address;
            } else {
                found = resolve_client_name(name, &named, request_source(request));
            }
        }
        if (found == lookup_waiting) {
            std::memcpy(asked, name, sizeof name);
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
    // Where another server gives the addresses, only a proxy answers.
    if (host_entry *network = proxy_network_of(request)) {
        client->entry = network;
        return identified::proxy;
    }
    if (request.boot_server_port)
        return identified::ignored;
    if (request.dhcp.type && !dhcp_is_answered(request, client->quiet))
        return identified::ignored;
    client->entry = message->ciaddr != 0 ? find_client_by_ip(request, *client)
                                         : find_client_by_hw(request, client, asked);
    if (client->entry)
        return identified::found;
    return message->ciaddr == 0 && asked[0] != '\0' ? identified::waiting : identified::unknown;
}

void serve_request(const checked_request &request)
{
    // A held request served again was counted when it came.
    if (!request.answer)
        counts.requests++;
    client_identity client;
    char asked[class_host_name_size];
    switch (identify(request, &client, asked)) {
    case identified::dropped:
        counts.refused++;
        return;
    case identified::ignored:
        counts.ignored++;
        return;
    case identified::unknown:
        counts.unknown++;
        return;
    case identified::waiting:
        // Held as it came, and served again once the name is answered;
        // other requests go on meanwhile.
        hold_request(request, asked);
        counts.held++;
        return;
    case identified::proxy:
        answer_proxy(request, client);
        return;
    case identified::found:
        break;
    }
    if (!client.quiet)
        system_log(LOG_INFO, "found %s (%s)", address_text(client.entry->ip_addr),
                   entry_name(client.entry));
    if (request.dhcp.type)
        answer_dhcp(request, client);
    else
        answer_bootp(request, client);
}

void serve_answered_requests()
{
    checked_request request;
    while (take_answered_request(&request)) {
        refresh_database(0);
        serve_request(request);
    }
}

int vendor_class_name(const checked_request &request, char *name, std::size_t size)
{
    const bootp_msg *message = request.message;
    if (size == 0)
        return -1;
    if (std::memcmp(message->vend, vm_rfc1048, magic_size) != 0)
        return -1;
    const auto *base = reinterpret_cast<const std::uint8_t *>(message);
    const std::size_t limit = request.length;
    // The octet at vendor-area position i, when the client sent it: option
    // lengths near the end of the area point behind it.
    auto octet_at = [&](std::size_t i, std::uint8_t *value) {
        if (vend_offset + i >= limit)
            return false;
        *value = base[vend_offset + i];
        return true;
    };

    bool matched = false;
    bool have_name = false;
    std::size_t name_at = 0;
    std::size_t i = magic_size;
    while (i < vend_size) {
        std::uint8_t tag = base[vend_offset + i];
        if (tag == tag_pad) {
            i++;
            continue;
        }
        if (tag == tag_end)
            break;
        std::uint8_t length;
        if (!octet_at(i + 1, &length))
            break;
        if (tag == tag_vendor_class) {
            std::size_t class_at = vend_offset + i + 2;
            if (length != norvalix_class.size() || class_at + norvalix_class.size() > limit ||
                std::memcmp(base + class_at, norvalix_class.data(), norvalix_class.size()) != 0)
                return -1;
            matched = true;
            // The host name follows the class directly: a length octet and
            // the name, without a tag of its own.
            std::size_t name_length_at = i + 2 + norvalix_class.size();
            have_name = true;
            name_at = name_length_at + 1;
            std::uint8_t name_length;
            if (!octet_at(name_length_at, &name_length))
                break;
            i = name_at + name_length;
            continue;
        }
        if (tag == tag_host_name) {
            have_name = true;
            name_at = i + 2;
        }
        i += 2u + length;
    }
    if (!matched || !have_name)
        return -1;

    // The name ends at its zero octet or at the end of what was received.
    std::size_t n = 0;
    for (std::size_t at = vend_offset + name_at; at < limit && base[at] != 0; at++) {
        if (n + 1 >= size)
            return -1;
        name[n++] = static_cast<char>(base[at]);
    }
    name[n] = '\0';
    return n == 0 ? -1 : 0;
}

int vendor_class_address(const checked_request &request, in_addr_t *address)
{
    char name[class_host_name_size];
    if (vendor_class_name(request, name, sizeof name) < 0)
        return -1;
    return resolve_client_name(name, address);
}

