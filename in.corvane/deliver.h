#pragma once

// Where a reply goes, and the sending of replies: one at a time, or queued
// for a receive batch and sent together.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "request.h"
#include "wire.h"

// What a reply is decides the rules of its road.
enum class reply_kind : std::uint8_t {
    bootp,     // a BOOTP answer
    dhcp,      // a DHCP answer: to the relay agent before ciaddr
    dhcp_nak,  // a DHCPNAK: also names no server
    relayed,   // a BOOTREPLY passed on as the relay agent it names
};

// arp_vouched: the database pairs yiaddr with chaddr, so an ARP entry may
// be made and the reply sent to yiaddr; otherwise such a reply is
// broadcast, as is one whose request set the broadcast flag. near: for a
// DHCP reply that names no client address, an address of the interface
// facing the client.
struct reply_route {
    reply_kind kind;
    in_addr_t override;  // rp=, or 0
    bool arp_vouched;
    in_addr_t near;
};

// Sends the length octets of reply (filling in siaddr when it is 0 and
// the reply is not relayed) by route; a failure is reported.
void deliver_reply(bootp_msg &reply, std::size_t length, const reply_route &route);
// A BOOTREPLY received, passed on to its client when this host is the
// relay agent it names, a server sent it, and the client is on that
// agent's network.
void forward_reply(const checked_request &request);

// Datagrams taken from the socket in one call; their replies queue
// together, at most this many.
inline constexpr int receive_batch = 32;

// Where one reply goes; a limited broadcast names the interface it leaves
// by and the address it leaves from (index 0: where the routes send it).
struct reply_destination {
    sockaddr_in to;
    unsigned ifindex;
    in_addr_t source;
};
// Sends one reply, or queues a copy while replies are gathered; -1 with errno
// set when a reply sent at once failed. Ending the gathering sends the queue
// in order, reporting each failure.
int send_reply(const void *data, std::size_t length, const reply_destination &where);
void gather_replies(bool on);

// The system calls beneath the reply and receive batches, never waiting:
// each returns the number of messages done, or -1 with errno set. Tests and
// the fuzzer stand in for them.
using message_batch_fn = int (*)(int socket, mmsghdr *messages, unsigned count);
extern message_batch_fn send_batch_hook;
int platform_send_batch(int socket, mmsghdr *messages, unsigned count);
