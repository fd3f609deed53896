#pragma once

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include "settings.h"
#include "wire.h"

struct host_entry;

// Datagrams taken from the socket in one call; each has a buffer of its own.
inline constexpr int receive_batch = 32;

extern std::uint8_t *request_buffer;
extern int request_length;
extern sockaddr_in from_address;
extern volatile sig_atomic_t reload_pending;
extern volatile sig_atomic_t dump_pending;

// Command line: sets the process settings; an unknown switch prints the usage
// text and exits with status 1.
void parse_arguments(int argc, char **argv);
[[noreturn]] void print_usage();
long inactivity_minutes();

void signal_catcher(int sig);

// Handles the message of request_length octets in request_buffer where no
// receive batch is taken (a held request served again, tests): check,
// database check, then dispatch on op. A receive batch checks the database
// once, before its first message.
void handle_message();

// A message as handle_message checked it: the whole BOOTP layout received,
// no more than the buffer holds, and the hardware-address length cut to the
// chaddr field. The handlers below rely on it and check nothing again.
struct checked_request {
    bootp_msg *message;
    std::size_t length;
    int hlen;
};
// The message of request_length octets in request_buffer; 0, or -1 for one
// that cannot be handled.
int check_request(checked_request *request);

// Request processing and reply delivery.
void serve_request(const checked_request &request);
// Serves again the held requests whose names have been answered.
void serve_answered_requests();
// The host name a "Norvalix" client gave: 0, or -1 when there is none.
int vendor_class_name(const checked_request &request, char *name, std::size_t size);
// 0 and the name's address, -1, or lookup_waiting while it is being asked.
int vendor_class_address(const checked_request &request, in_addr_t *address);
int boot_file_octets(const char *path, std::int32_t *size);
// The size of a file a client named, found beneath the boot tree alone.
int client_file_octets(const char *tree, const char *path, std::int32_t *size);
// A DHCP reply's delivery: to the relay agent before ciaddr; near is an
// address of the interface facing the client, for a reply that names no
// client address; a DHCPNAK names no server either.
struct dhcp_route {
    in_addr_t near;
    bool nak;
};
// arp_vouched: the database pairs yiaddr with chaddr, so an ARP entry may be
// made and the reply sent to yiaddr; otherwise such a reply is broadcast, as
// is one whose request set the broadcast flag. request.length octets go.
void deliver_reply(const checked_request &request, bool forwarding, in_addr_t override,
                   bool arp_vouched = false, const dhcp_route *dhcp = nullptr);
void forward_reply(const checked_request &request);

// Vendor areas.
void fill_rfc1048_area(bootp_msg *message, const host_entry *entry, int boot_file_size);
void fill_zor_area(bootp_msg *message, const host_entry *entry);
// The RFC 1048 encoder over an area of size octets (magic included): the
// 64-octet vendor area of a BOOTP reply, or the room of a DHCP reply.
void write_rfc1048_area(std::uint8_t *area, std::size_t size, const host_entry *entry,
                        int boot_file_size);

// Where one reply goes; a limited broadcast names the interface it leaves
// by and the address it leaves from (index 0: where the routes send it).
struct reply_destination {
    sockaddr_in to;
    unsigned ifindex;
    in_addr_t source;
};
// Sends one reply, or queues it while replies are held; -1 with errno set
// when a reply sent at once failed. Releasing the hold sends the queue in
// order, reporting each failure.
int send_reply(const void *data, std::size_t length, const reply_destination &where);
void hold_replies(bool hold);

// The system calls beneath the reply and receive batches, never waiting:
// each returns the number of messages done, or -1 with errno set. Tests and
// the fuzzer stand in for them.
using message_batch_fn = int (*)(int socket, mmsghdr *messages, unsigned count);
extern message_batch_fn send_batch_hook;
extern message_batch_fn receive_batch_hook;
int platform_send_batch(int socket, mmsghdr *messages, unsigned count);
int platform_receive_batch(int socket, mmsghdr *messages, unsigned count);

// Takes every datagram already queued on server_socket, up to a batch, and
// handles each in order; their replies and log lines leave together after.
void serve_receive_batch();

int corvane_main(int argc, char **argv);
