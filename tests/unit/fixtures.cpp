/*
 * Stands in for the platform under the unit tests and builds the tables, entries and requests they
 * feed to the server. Hooks are pointed at recorders that copy what they are given into globals,
 * so a test first calls record_replies or observe_system_log, which empty those globals, then runs
 * the code, then reads them. A seam_hooks object made before that puts the hooks back, but not the
 * recorded lists, the error settings or the ports. Hand-made values come from an arena and live no
 * longer than it does.
 */
#include "fixtures.h"

#include "corvane.h"
#include "getif.h"
#include "hash.h"
#include "hwaddr.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"
#include "wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

std::vector<logged_line> logged_lines;

// Unit tests never ask the machine's name servers: their questions go to a
// loopback port where nothing listens, and are refused at once.
static const int hermetic_resolver = resolver_use_servers("127.0.0.1:1");

static void record_line(int priority, const char *text)
{
    logged_lines.push_back({priority, text});
}

void observe_system_log()
{
    logged_lines.clear();
    system_log_hook = record_line;
}

std::string capture_stderr(void (*fn)(void *), void *context)
{
    testing::internal::CaptureStderr();
    fn(context);
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

std::string temp_file_with(const std::string &text)
{
    char name[] = "/tmp/corvane-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        std::abort();
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
    close(fd);
    // Constructed before the handler is registered, so it is destroyed after the handler has run;
    // the other way round, the handler would walk a dead vector.
    static std::vector<std::string> made;
    made.push_back(name);
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit([] {
            for (auto &n : made)
                unlink(n.c_str());
        });
    }
    return name;
}

std::string load(const std::string &text)
{
    bootptab_path = "test-bootptab";
    clear_database();
    std::FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    testing::internal::CaptureStderr();
    load_entries(stream);
    std::string err = testing::internal::GetCapturedStderr();
    std::fclose(stream);
    return err;
}

std::uint32_t blocks_of(std::initializer_list<const host_entry *> entries)
{
    // Told apart by address, not by content: two entries on one block and a third on its own give
    // 2.
    std::set<const host_values *> blocks;
    for (const host_entry *e : entries)
        blocks.insert(e->values);
    return static_cast<std::uint32_t>(blocks.size());
}

host_entry *named(const char *name)
{
    return find_by_name(name);
}

seam_hooks::seam_hooks()
    : send(send_batch_hook), receive(receive_batch_hook), interfaces(interface_query_hook),
      arp(arp_set_hook), system_log(system_log_hook), log_connect(log_connect_hook),
      log_send(log_send_hook), report(report_hook), clock(resolver_clock)
{
}

seam_hooks::~seam_hooks()
{
    send_batch_hook = send;
    receive_batch_hook = receive;
    interface_query_hook = interfaces;
    arp_set_hook = arp;
    system_log_hook = system_log;
    log_connect_hook = log_connect;
    log_send_hook = log_send;
    report_hook = report;
    resolver_clock = clock;
}

arena::~arena()
{
    for (void *b : blocks)
        std::free(b);
}

// Zeroed memory is what the builders below rely on: an address count starts at 0, and fields of an
// entry that are not set stay null or 0.
void *arena::take(std::size_t size)
{
    void *b = std::calloc(1, size);
    blocks.push_back(b);
    return b;
}

shared_string *arena::text(const std::string &s)
{
    auto *t = static_cast<shared_string *>(take(sizeof(shared_string) + s.size() + 1));
    t->linkcount = 1;
    std::memcpy(t->text, s.c_str(), s.size() + 1);
    return t;
}

in_addr_list *arena::list(std::initializer_list<const char *> addresses)
{
    auto *l = static_cast<in_addr_list *>(
        take(sizeof(in_addr_list) + addresses.size() * sizeof(in_addr_t)));
    l->linkcount = 1;
    // Starts from the 0 that take left in addrcount, which is both the count and the next free
    // place.
    for (const char *a : addresses)
        l->addr[l->addrcount++] = inet_addr(a);
    return l;
}

in_addr_list *arena::gateways(int count)
{
    auto *l = static_cast<in_addr_list *>(
        take(sizeof(in_addr_list) + static_cast<std::size_t>(count) * sizeof(in_addr_t)));
    l->linkcount = 1;
    for (int i = 0; i < count; i++)
        l->addr[l->addrcount++] = htonl(0x0a000001u + static_cast<std::uint32_t>(i));
    return l;
}

shared_bindata *arena::bindata(const std::vector<std::uint8_t> &data)
{
    auto *b = static_cast<shared_bindata *>(take(sizeof(shared_bindata) + data.size()));
    b->linkcount = 1;
    b->length = static_cast<std::uint32_t>(data.size());
    // An empty vector may have a null data(), which memcpy must not be given even for 0 octets.
    if (!data.empty())
        std::memcpy(b->data, data.data(), data.size());
    return b;
}

host_entry *arena::entry(const char *name)
{
    auto *e = static_cast<host_entry *>(take(sizeof(host_entry)));
    e->host_name = text(name);
    e->values = static_cast<host_values *>(take(sizeof(host_values)));
    e->values->linkcount = 1;
    return e;
}

std::vector<sent_reply> sent;
std::vector<unsigned> send_batches;
int send_errno = 0;
int sends_to_fail = -1;

int record_send(int, mmsghdr *messages, unsigned count)
{
    send_batches.push_back(count);
    // With sends_to_fail at 2, two calls fail while it goes 2, 1, 0, and the third is recorded; at
    // -1 it is not counted down, so each call fails. The batch is counted above even when it
    // fails.
    if (send_errno && sends_to_fail != 0) {
        if (sends_to_fail > 0)
            sends_to_fail--;
        errno = send_errno;
        return -1;
    }
    for (unsigned i = 0; i < count; i++) {
        msghdr &header = messages[i].msg_hdr;
        sent_reply reply{};
        std::memcpy(&reply.to, header.msg_name, sizeof reply.to);
        // Takes the first buffer of the message only, so a reply must lie in one piece to be
        // recorded whole.
        const auto *p = static_cast<const std::uint8_t *>(header.msg_iov[0].iov_base);
        reply.data.assign(p, p + header.msg_iov[0].iov_len);
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
                continue;
            in_pktinfo info;
            // Copied out because the data of a control message need not be aligned for the
            // structure.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            reply.ifindex = info.ipi_ifindex;
            reply.source = info.ipi_spec_dst.s_addr;
        }
        sent.push_back(reply);
    }
    return static_cast<int>(count);
}

std::vector<arp_request> arps;
int arp_errno = 0;

int record_arp(const arp_request &request)
{
    arps.push_back(request);
    if (arp_errno) {
        errno = arp_errno;
        return -1;
    }
    return 0;
}

void record_replies()
{
    sent.clear();
    send_batches.clear();
    arps.clear();
    send_errno = 0;
    sends_to_fail = -1;
    arp_errno = 0;
    send_batch_hook = record_send;
    arp_set_hook = record_arp;
    client_port = 68;
    server_port = 67;
}

served serve_dhcp(const dhcp_message &m)
{
    alignas(8) static std::uint8_t buffer[request_buffer_size];
    // One buffer serves each call, so octets of the last request must go before the new one is
    // written.
    std::memset(buffer, 0, sizeof buffer);
    auto *message = reinterpret_cast<bootp_msg *>(buffer);
    message->op = BOOTREQUEST;
    message->htype = 1;
    message->hlen = 6;
    message->xid = 0x01020304;
    message->giaddr = m.giaddr;
    std::memcpy(message->chaddr, m.mac, 6);
    std::uint8_t *at = message->vend;
    const std::uint8_t magic[] = {99, 130, 83, 99, 53, 1, m.type};
    at = std::copy(std::begin(magic), std::end(magic), at);
    // Both addresses are in network order already and are copied as they are. With both present
    // the vendor area holds 7 + 6 + 6 octets and the end option, 20 of its 64.
    for (auto [tag, address] : {std::pair{50, m.requested}, std::pair{54, m.server_id}}) {
        if (!address)
            continue;
        *at++ = static_cast<std::uint8_t>(tag);
        *at++ = 4;
        std::memcpy(at, &address, 4);
        at += 4;
    }
    *at = 255;
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = m.giaddr;
    checked_request request;
    EXPECT_EQ(make_request(buffer, bootp_msg_size, sender, m.ifindex, &request), 0);
    return serve_request(request);
}
