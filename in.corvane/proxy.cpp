#include "proxy.h"

#include "answer.h"
#include "counters.h"
#include "database.h"
#include "deliver.h"
#include "dhcp.h"
#include "dovend.h"
#include "getif.h"
#include "hwaddr.h"
#include "netboot.h"
#include "readfile.h"
#include "report.h"
#include "request.h"
#include "rfc1048.h"
#include "settings.h"
#include "wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <syslog.h>

int boot_server_socket = -1;

namespace {

// Option 43 of a PXE reply: the discovery control, then the end of the
// sub-options.
constexpr std::uint8_t pxe_vendor_options[] = {pxe_discovery_control, 1, discovery_use_boot_file,
                                               tag_end};

host_entry *marked(host_entry *net)
{
    return net && has(net, F_proxy) ? net : nullptr;
}

// A whole option from octets, when it fits.
bool put_option(vend_cursor &cursor, std::uint8_t tag, const void *value, std::size_t size)
{
    if (!vend_fits(cursor, 2 + static_cast<int>(size)))
        return false;
    *cursor.next++ = tag;
    *cursor.next++ = static_cast<std::uint8_t>(size);
    std::memcpy(cursor.next, value, size);
    cursor.next += size;
    return true;
}

bool has_boot_file(const host_entry *entry, const boot_answer &boot)
{
    return boot.by_rule || (has(entry, F_bootfile) && entry->values->bootfile);
}

// A reply on the boot server port goes back to the address and port the
// request came from: one host, that has the address the request names.
bool answerable_sender(const checked_request &request)
{
    const sockaddr_in &from = request.sender;
    const in_addr_t ciaddr = request.message->ciaddr;
    return from.sin_port != 0 && is_unicast_address(server_socket, from.sin_addr.s_addr) &&
           (ciaddr == 0 || ciaddr == from.sin_addr.s_addr);
}

}  // namespace

host_entry *proxy_network_of(const checked_request &request)
{
    if (!has_proxy_networks())
        return nullptr;
    const bootp_msg *message = request.message;
    if (request.boot_server_port)
        return marked(find_net_entry(request.sender.sin_addr.s_addr));
    if (message->giaddr != 0)
        return marked(find_net_entry(message->giaddr));
    for (const interface_record *record = next_record_of_interface(server_socket, request.ifindex,
                                                                   nullptr);
         record; record = next_record_of_interface(server_socket, request.ifindex, record))
        if (host_entry *net = marked(find_net_entry(record->address)))
            return net;
    return nullptr;
}

const host_entry *proxy_entry_for(const checked_request &request, const host_entry *network)
{
    const bootp_msg *message = request.message;
    const host_entry *own =
        hw_info_for(message->htype) ? find_by_hw(message->htype, message->chaddr) : nullptr;
    return own ? own : network;
}

bool has_proxy_networks()
{
    return thread_database().table.proxy_networks;
}

std::uint8_t choose_proxy_reply(std::uint8_t request_type, std::uint8_t classes,
                                bool on_boot_server_port)
{
    if ((classes & (class_pxe | class_http)) == 0)
        return 0;
    if (on_boot_server_port)
        return request_type == DHCPREQUEST || request_type == DHCPINFORM ? DHCPACK : 0;
    return request_type == DHCPDISCOVER ? DHCPOFFER : 0;
}

std::size_t write_proxy_options(std::uint8_t *data, const dhcp_request &request,
                                std::uint8_t classes, std::uint8_t type, in_addr_t server_id,
                                bool to_relay)
{
    const std::size_t limit = std::clamp(request.reply_limit, dhcp_reply_min, dhcp_reply_ceiling);
    // One octet always stays for the end option.
    vend_cursor cursor{data + vend_offset, data + limit - 1};
    std::memcpy(cursor.next, vm_rfc1048, magic_size);
    cursor.next += magic_size;
    const bool http = (classes & class_http) != 0;
    // The class word alone, as the firmware looks for it.
    const std::string_view word = http ? http_client_class : pxe_client_class;
    const bool fits =
        put_option(cursor, tag_message_type, &type, 1) &&
        put_option(cursor, tag_server_id, &server_id, sizeof server_id) &&
        put_option(cursor, tag_vendor_class, word.data(), word.size()) &&
        (!request.has_machine_id ||
         put_option(cursor, tag_machine_id, request.machine_id, request.machine_id_length)) &&
        (!request.has_client_id ||
         put_option(cursor, tag_client_id, request.client_id, request.client_id_length)) &&
        (http || put_option(cursor, tag_vendor_options, pxe_vendor_options,
                            sizeof pxe_vendor_options)) &&
        (!to_relay || !request.has_relay_info ||
         append_long_option(tag_relay_info, {request.relay_info, request.relay_info_length},
                            cursor));
    if (!fits)
        return 0;
    *cursor.next++ = tag_end;
    std::size_t used = static_cast<std::size_t>(cursor.next - data);
    std::size_t length = std::max(used, dhcp_reply_min);
    std::memset(cursor.next, 0, length - used);
    return length;
}

std::uint8_t answer_proxy(const checked_request &request, const client_identity &client)
{
    const bootp_msg *message = request.message;
    const std::uint8_t classes = request.boot.classes;
    const std::uint8_t type =
        choose_proxy_reply(request.dhcp.type, classes, request.boot_server_port);
    if (!type || (request.boot_server_port && !answerable_sender(request))) {
        if (debug_level > 1)
            log_report(6, "proxy: no answer to %s from %s", dhcp_type_name(request.dhcp.type),
                       hw_addr_text(message->chaddr, request.hlen));
        counts.ignored++;
        return 0;
    }
    const host_entry *entry = proxy_entry_for(request, client.entry);
    const boot_answer boot = choose_boot_answer(request, entry);
    if (!has_boot_file(entry, boot)) {
        if (debug_level > 1)
            log_report(6, "proxy: no boot file for %s in %s",
                       hw_addr_text(message->chaddr, request.hlen), entry_name(entry));
        counts.unknown++;
        return 0;
    }
    // This host's address toward the client: the server identifier, and the
    // boot server where the rules name none.
    const in_addr_t toward = request.boot_server_port ? request.sender.sin_addr.s_addr
                             : message->giaddr        ? message->giaddr
                                                      : 0;
    const interface_record *facing_record = nullptr;
    if (toward != 0) {
        facing_record = best_interface_for(server_socket, toward);
    } else {
        // Heard on a proxy network directly: the interface's address there.
        for (const interface_record *record =
                 next_record_of_interface(server_socket, request.ifindex, nullptr);
             record && !facing_record;
             record = next_record_of_interface(server_socket, request.ifindex, record))
            if (find_net_entry(record->address) == client.entry)
                facing_record = record;
    }
    const in_addr_t facing = facing_record ? facing_record->address : my_addr;
    const unsigned facing_index = facing_record ? facing_record->index : 0;

    bootp_msg &reply = begin_reply(request, 0);
    if (type == DHCPOFFER)
        reply.ciaddr = 0;
    reply.siaddr = boot_server_for(entry, boot, facing);
    compose_boot_file(reply, entry, boot);
    dhcp_request sized = request.dhcp;
    sized.reply_limit = dhcp_reply_limit(request.dhcp, facing_record ? facing_record->mtu : 0);
    const bool to_relay = !request.boot_server_port && reply.giaddr != 0;
    std::size_t length = write_proxy_options(reinterpret_cast<std::uint8_t *>(&reply), sized,
                                             classes, type, facing, to_relay);
    if (length == 0) {
        report_no_room(entry, "(proxy)");
        counts.ignored++;
        return 0;
    }
    (type == DHCPOFFER ? counts.offers : counts.acks)++;
    if (request.boot_server_port) {
        reply_destination where{};
        where.to = request.sender;
        where.ifindex = facing_index;
        where.source = facing;
        where.socket = boot_server_socket;
        if (send_reply(&reply, length, where) < 0)
            log_report(3, "sendto: %s", errno_text());
    } else {
        // No address is given, so none is entered in the ARP cache: the
        // offer is broadcast, or goes to the relay agent.
        deliver_reply(reply, length, {reply_kind::dhcp, 0, false, facing});
    }
    if (!client.quiet)
        system_log(LOG_INFO, "proxy %s %.*s to %s", dhcp_type_name(type),
                   static_cast<int>(strnlen(reply.file, file_size)), reply.file,
                   dhcp_hw_text(message->chaddr, request.hlen));
    return type;
}
