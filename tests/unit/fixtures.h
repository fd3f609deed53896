#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

#include "corvane.h"
#include "getif.h"
#include "hwaddr.h"
#include "lookup.h"
#include "report.h"
#include "serve.h"

struct arp_request;
struct host_entry;
struct in_addr_list;
struct shared_bindata;
struct shared_string;

// Runs fn with standard error captured and returns what it wrote.
std::string capture_stderr(void (*fn)(void *), void *context);

// A fresh temporary file holding text; removed at exit.
std::string temp_file_with(const std::string &text);

// System-log lines seen through the seam since the last clear.
struct logged_line {
    int priority;
    std::string text;
};
extern std::vector<logged_line> logged_lines;
void observe_system_log();

// The seam's hooks as they were when it was made, put back when it goes: a
// test that stands in for a platform call leaves none of its stand-ins to
// the next.
struct seam_hooks {
    seam_hooks();
    ~seam_hooks();
    seam_hooks(const seam_hooks &) = delete;
    seam_hooks &operator=(const seam_hooks &) = delete;
    message_batch_fn send;
    message_batch_fn receive;
    interface_query_fn interfaces;
    arp_set_fn arp;
    system_log_fn system_log;
    log_connect_fn log_connect;
    log_send_fn log_send;
    report_hook_fn report;
    resolver_clock_fn clock;
};

// Empties the database and loads text into it as the daemon loads its file;
// returns what the load reported on standard error.
std::string load(const std::string &text);
// The newest entry of that name, as tc= finds it.
host_entry *named(const char *name);
// How many values blocks the entries hold between them: the link count a
// value they all share has.
std::uint32_t blocks_of(std::initializer_list<const host_entry *> entries);

// Entries and shared values made by hand, freed with the arena: for code that
// takes an entry but never looks one up.
struct arena {
    std::vector<void *> blocks;
    arena() = default;
    arena(const arena &) = delete;
    arena &operator=(const arena &) = delete;
    ~arena();
    void *take(std::size_t size);
    shared_string *text(const std::string &s);
    in_addr_list *list(std::initializer_list<const char *> addresses);
    in_addr_list *gateways(int count);  // 10.0.0.1 upwards
    // Stored exactly as long as its octets, so a read past them is caught.
    shared_bindata *bindata(const std::vector<std::uint8_t> &data);
    host_entry *entry(const char *name = "client");
};

// Replies seen at the batch-send seam (send_batch_hook): where each went,
// its octets, and the interface and source address a control message aimed
// it at (0 for both: none). send_errno, when set, makes each call fail with
// it; sends_to_fail, when above 0, only that many calls.
struct sent_reply {
    sockaddr_in to;
    std::vector<std::uint8_t> data;
    int ifindex;
    in_addr_t source;
};
extern std::vector<sent_reply> sent;
// The calls of the seam, each by the number of replies it carried.
extern std::vector<unsigned> send_batches;
extern int send_errno;
extern int sends_to_fail;
int record_send(int socket, mmsghdr *messages, unsigned count);

// ARP entries handed to arp_set_hook; arp_errno, when set, refuses each.
extern std::vector<arp_request> arps;
extern int arp_errno;
int record_arp(const arp_request &request);

// Sends and ARP entries go to the two recorders above, emptied, with the
// well-known ports.
void record_replies();

// A DHCP message from the client of Ethernet address mac, as it arrives by
// interface ifindex (or through the relay agent at giaddr), served.
// requested and server_id, when not 0, go in options 50 and 54.
struct dhcp_message {
    std::uint8_t type;
    const std::uint8_t *mac;
    in_addr_t requested = 0;
    in_addr_t server_id = 0;
    unsigned ifindex = 0;
    in_addr_t giaddr = 0;
};
served serve_dhcp(const dhcp_message &message);
