#include "deliver.h"

#include "clock.h"
#include "counters.h"
#include "getif.h"
#include "heard.h"
#include "hwaddr.h"
#include "report.h"
#include "settings.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>

int platform_send_batch(int socket, mmsghdr *messages, unsigned count)
{
    // Never wait for room: replies to addresses nobody answers sit in the
    // kernel's ARP queue and would stall the loop for everyone.
    return sendmmsg(socket, messages, count, MSG_DONTWAIT);
}
message_batch_fn send_batch_hook = platform_send_batch;

namespace {

// The replies to one receive batch wait here, each a copy, and leave in
// one call.
struct queued_reply {
    sockaddr_in to;
    iovec part;
    interface_control control;
    alignas(8) std::uint8_t data[request_buffer_size];
};
queued_reply reply_queue[receive_batch];
mmsghdr reply_headers[receive_batch];
int queued_replies = 0;
bool gathering_replies = false;

void fill_reply_message(queued_reply &slot, msghdr &message, const void *data,
                        std::size_t length, const reply_destination &where)
{
    slot.to = where.to;
    slot.part = {const_cast<void *>(data), length};
    message = {};
    message.msg_name = &slot.to;
    message.msg_namelen = sizeof slot.to;
    message.msg_iov = &slot.part;
    message.msg_iovlen = 1;
    aim_at_interface(message, slot.control, where.ifindex, where.source);
}

void flush_replies()
{
    int done = 0;
    while (done < queued_replies) {
        int sent = send_batch_hook(server_socket, reply_headers + done,
                                   static_cast<unsigned>(queued_replies - done));
        if (sent <= 0) {
            // The first reply left waiting failed; the rest still go.
            log_report(3, "sendto: %s", errno_text());
            done++;
            continue;
        }
        done += sent;
    }
    queued_replies = 0;
}

// Pairs the client's new address with its hardware address in the ARP
// cache; false when the entry was refused.
bool enter_client_in_arp_cache(const bootp_msg &reply)
{
    int hlen = std::min<int>(reply.hlen, sizeof reply.chaddr);
    if (debug_level > 1)
        log_report(6, "setarp %s - %s", address_text(reply.yiaddr),
                   hw_addr_text(reply.chaddr, hlen));
    return install_arp_entry(server_socket, reply.yiaddr, reply.chaddr, hlen, reply.htype) == 0;
}

} // namespace

int send_reply(const void *data, std::size_t length, const reply_destination &where)
{
    if (gathering_replies) {
        // A full queue leaves first, so replies keep their order.
        if (queued_replies == receive_batch)
            flush_replies();
        int slot = queued_replies++;
        queued_reply &queued = reply_queue[slot];
        length = std::min(length, sizeof queued.data);
        std::memcpy(queued.data, data, length);
        fill_reply_message(queued, reply_headers[slot].msg_hdr, queued.data, length, where);
        return 0;
    }
    queued_reply slot;
    mmsghdr header;
    fill_reply_message(slot, header.msg_hdr, data, length, where);
    return send_batch_hook(server_socket, &header, 1) == 1 ? 0 : -1;
}

void gather_replies(bool on)
{
    gathering_replies = on;
    if (!on)
        flush_replies();
}

void deliver_reply(bootp_msg &reply, std::size_t length, const reply_route &route)
{
    const bool forwarding = route.kind == reply_kind::relayed;
    const bool dhcp = route.kind == reply_kind::dhcp || route.kind == reply_kind::dhcp_nak;
    std::uint16_t port = client_port;
    in_addr_t destination;
    bool unpaired = false;
    if (route.override != 0) {
        destination = route.override;
        if (debug_level > 1)
            log_report(6, "reply address override: %s", address_text(route.override));
    } else if (reply.ciaddr != 0 && !(dhcp && reply.giaddr != 0)) {
        // A DHCP reply goes to the relay agent even to a client that has
        // its address: the client may be rebinding from another network.
        destination = reply.ciaddr;
    } else if (reply.giaddr != 0 && !forwarding) {
        destination = reply.giaddr;
        port = server_port;
        if (debug_level > 1)
            log_report(6, "sending reply to gateway %s", address_text(reply.giaddr));
    } else if (route.arp_vouched && !(ntohs(reply.flags) & broadcast_flag) &&
               enter_client_in_arp_cache(reply)) {
        destination = reply.yiaddr;
    } else {
        // Without the database's word for the pair, for a client that asks
        // for a broadcast, or when the ARP entry was refused, the client
        // cannot be reached at its new address: it hears the reply by
        // broadcast.
        destination = htonl(INADDR_BROADCAST);
        unpaired = true;
        if (debug_level > 1)
            log_report(6, "broadcasting reply for %s", address_text(reply.yiaddr));
    }

    reply_destination where{};
    where.to.sin_family = AF_INET;
    where.to.sin_port = htons(port);
    where.to.sin_addr.s_addr = destination;
    // A limited broadcast follows no route. A forwarded reply leaves by the
    // interface its relay address names; any other by the interface nearest
    // the client's new address, whichever rule chose the broadcast, or for a
    // reply that names no address (a DHCPNAK) by the one facing the client.
    in_addr_t near = reply.yiaddr == 0 && dhcp ? route.near : reply.yiaddr;
    if (destination == htonl(INADDR_BROADCAST)) {
        const interface_record *out = forwarding
                                          ? own_interface(server_socket, reply.giaddr)
                                          : best_interface_for(server_socket, near);
        if (out) {
            where.ifindex = out->index;
            where.source = out->address;
        }
    }

    if (!forwarding && reply.siaddr == 0 && route.kind != reply_kind::dhcp_nak) {
        // An unpaired broadcast names no client; the interface nearest its
        // new address serves.
        const interface_record *nearest =
            best_interface_for(server_socket, unpaired ? reply.yiaddr : destination);
        reply.siaddr = nearest ? nearest->address : my_addr;
    }

    if (send_reply(&reply, length, where) < 0)
        log_report(3, "sendto: %s", errno_text());
}

void forward_reply(const checked_request &request)
{
    if (debug_level > 0)
        log_report(6, "processing boot reply");
    const bootp_msg *message = request.message;
    // A reply is passed on only by the relay agent it names (RFC 1542,
    // 4.1.2), only when a server sent it, only to a client on the network
    // of that agent's interface, and only as the answer to a request this
    // server heard on that interface and left unanswered, once, when it
    // comes in by another interface: the port,
    // the relay address and the client's address are the sender's to
    // choose, the transaction of a request heard is not. Any other is
    // dropped without a word to its sender.
    const interface_record *agent = own_interface(server_socket, message->giaddr);
    if (!agent) {
        if (debug_level > 1)
            log_report(6, "boot reply for gateway %s is not ours", address_text(message->giaddr));
        return;
    }
    if (request.sender.sin_port != htons(server_port)) {
        if (debug_level > 1)
            log_report(6, "boot reply from port %d is not from a server",
                       ntohs(request.sender.sin_port));
        return;
    }
    in_addr_t client = message->ciaddr != 0 ? message->ciaddr : message->yiaddr;
    if (!on_interface_network(*agent, client)) {
        if (debug_level > 1) {
            char destination[INET_ADDRSTRLEN];
            std::strcpy(destination, address_text(client));
            log_report(6, "boot reply for %s is not for the network of gateway %s", destination,
                       address_text(message->giaddr));
        }
        return;
    }
    // A server on the client's own segment would have answered the client
    // itself: an answer that comes in by the interface the request was heard
    // on is a neighbour's, and must not claim the request before the real
    // one comes. (A socket that cannot tell interfaces heard no request.)
    if (request.ifindex == agent->index) {
        if (debug_level > 1)
            log_report(6, "boot reply for gateway %s came from its own network",
                       address_text(message->giaddr));
        return;
    }
    if (!claim_heard_request(message->xid, message->chaddr, request.hlen, agent->index,
                             monotonic_ms())) {
        if (debug_level > 1)
            log_report(6, "boot reply %08x for %s answers no request heard on %s",
                       ntohl(message->xid), hw_addr_text(message->chaddr, request.hlen),
                       agent->name);
        return;
    }
    if (message->ciaddr != 0 && !is_unicast_address(server_socket, message->ciaddr)) {
        if (debug_level > 1)
            log_report(6, "boot reply for client address %s names no host",
                       address_text(message->ciaddr));
        return;
    }
    // Passed on as it came: nothing of it is filled in on the way.
    alignas(8) static std::uint8_t passed_on[request_buffer_size];
    std::memcpy(passed_on, message, request.length);
    deliver_reply(*reinterpret_cast<bootp_msg *>(passed_on), request.length,
                  {reply_kind::relayed, 0, false, 0});
    counts.passed_on++;
}
