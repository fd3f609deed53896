// Reply delivery: destinations, server address, interface list, ARP entries.
#include "clock.h"
#include "corvane.h"
#include "deliver.h"
#include "fixtures.h"
#include "getif.h"
#include "heard.h"
#include "hwaddr.h"
#include "readfile.h"
#include "report.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <utime.h>
#include <vector>

namespace {

using octets = std::vector<std::uint8_t>;

// The interfaces the platform would list, in its order; each on a /24.
std::vector<std::string> interfaces;
// Counts failed queries too, so a test can tell a kept list from one fetched again.
int interface_queries = 0;
int query_errno = 0;  // non-zero: the query fails with it

// Stands in for the platform's interface query and keeps its contract: -1 with errno set on
// failure, otherwise 0 with the records replaced. The list is built from the strings at each call,
// so a change to interfaces shows only when the code under test asks again.
int listed_interfaces(std::vector<interface_record> &records)
{
    interface_queries++;
    if (query_errno) {
        errno = query_errno;
        return -1;
    }
    records.clear();
    for (const std::string &a : interfaces) {
        interface_record record{};
        // Named after loopback so that each record has an interface index.
        std::strcpy(record.name, "lo");
        // Every record gets the same index, so tests tell interfaces apart by address and use the
        // index only to see whether an interface was named at all.
        record.index = if_nametoindex("lo");
        record.address = inet_addr(a.c_str());
        record.netmask = inet_addr("255.255.255.0");
        records.push_back(record);
    }
    return 0;
}

// Copies the text out of inet_ntoa's static buffer, which the next call overwrites. The address is
// in network byte order.
std::string dotted(in_addr_t a)
{
    in_addr x{};
    x.s_addr = a;
    return inet_ntoa(x);
}

// Returns the address of the chosen interface as text, or "none" for a null result. The string is
// static so that the pointer stays good after the return, but the next call changes it; compare it
// at once.
const char *best(in_addr_t destination)
{
    static std::string text;
    const interface_record *record = best_interface_for(3, destination);
    text = record ? dotted(record->address) : "none";
    return text.c_str();
}

TEST(CommonPrefix, CountsTheLeadingBitsBothAddressesShare)
{
    struct row {
        const char *a, *b;
        int bits;
    } rows[] = {
        {"192.9.200.1", "192.9.201.7", 23}, {"10.1.2.3", "10.1.2.3", 32},
        {"10.0.0.0", "10.0.0.1", 31},       {"0.0.0.0", "128.0.0.0", 0},
        {"172.16.0.1", "10.1.2.3", 0},      {"172.16.0.1", "192.9.200.5", 1},
        {"10.1.0.0", "10.129.0.0", 8},      {"255.255.255.255", "255.255.255.254", 31},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(common_prefix_bits(inet_addr(r.a), inet_addr(r.b)), r.bits) << r.a << " " << r.b;
        // The count may not depend on which address comes first.
        EXPECT_EQ(common_prefix_bits(inet_addr(r.b), inet_addr(r.a)), r.bits);
    }
}

// Gives each test a fresh two-interface host behind the query hook. Tests change the interfaces
// list or query_errno before the first lookup, or call forget_interface_list() after it, as the
// list read is kept for a time.
class Interfaces : public testing::Test {
protected:
    // Built before SetUp runs and destroyed after TearDown, so it saves the hooks before they are
    // replaced and then puts them back.
    seam_hooks hooks;
    std::string reports;
    void SetUp() override
    {
        interface_query_hook = listed_interfaces;
        // The age limit is not among the hooks that seam_hooks restores, and one test sets it to
        // 0.
        interface_list_max_age = interface_list_default_age;
        // A list kept from an earlier test would otherwise answer for this one, and the query
        // count would stay at 0.
        forget_interface_list();
        interface_queries = 0;
        query_errno = 0;
        interfaces = {"10.1.2.3", "192.9.200.5"};
        debug_level = 3;
        log_report_stderr(0);
    }
    void TearDown() override { debug_level = 0; }
};

TEST_F(Interfaces, NearestWithAtLeastEightBits)
{
    EXPECT_STREQ(best(inet_addr("192.9.201.7")), "192.9.200.5");
    EXPECT_STREQ(best(inet_addr("10.200.0.1")), "10.1.2.3");
    EXPECT_STREQ(best(inet_addr("172.16.0.1")), "none");
    EXPECT_STREQ(best(0), "none");
    EXPECT_EQ(interface_queries, 1);  // fetched once, then kept
}

TEST_F(Interfaces, FirstListedWinsATie)
{
    // 10.1.2.0 shares 30 bits with both .2 and .3, 29 with .5.
    interfaces = {"10.1.2.3", "10.1.2.2", "10.1.2.5"};
    EXPECT_STREQ(best(inet_addr("10.1.2.0")), "10.1.2.3");
    // Needed for the new order to be seen: the list already read is still within its age.
    forget_interface_list();
    interfaces = {"10.1.2.5", "10.1.2.2", "10.1.2.3"};
    EXPECT_STREQ(best(inet_addr("10.1.2.0")), "10.1.2.2");
    // The last octets 7 and 5 are 111 and 101 in binary, so they part one bit later than 7 and 2
    // (010).
    EXPECT_STREQ(best(inet_addr("10.1.2.7")), "10.1.2.5");  // 30 bits against 29
}

// A failure must not be kept as an empty list; the next lookup asks again and finds the interface.
TEST_F(Interfaces, FailedQueryIsReportedAndTriedAgain)
{
    query_errno = ENOMEM;
    testing::internal::CaptureStderr();
    EXPECT_STREQ(best(inet_addr("10.1.2.9")), "none");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "error(3):  getifaddrs: " + std::string(std::strerror(ENOMEM))),
              std::string::npos);
    query_errno = 0;
    EXPECT_STREQ(best(inet_addr("10.1.2.9")), "10.1.2.3");
    // One query that failed and one that worked.
    EXPECT_EQ(interface_queries, 2);
}

TEST_F(Interfaces, EveryAddressOfTheHostCounts)
{
    // Far more addresses than a fixed table would hold; the last one listed
    // is as much this host's as the first.
    interfaces.clear();
    for (int i = 1; i <= 100; i++)
        interfaces.push_back("10.7." + std::to_string(i) + ".1");
    EXPECT_STREQ(best(inet_addr("10.7.100.9")), "10.7.100.1");
    EXPECT_TRUE(is_own_address(3, inet_addr("10.7.100.1")));
    EXPECT_EQ(interface_queries, 1);
}

TEST_F(Interfaces, ListIsReadAgainOnceItIsOld)
{
    // This first lookup reads the list; the address added below comes too late for it.
    EXPECT_FALSE(is_own_address(3, inet_addr("192.9.201.1")));
    interfaces.push_back("192.9.201.1");
    // Within its age the list is kept as it was read ...
    EXPECT_FALSE(is_own_address(3, inet_addr("192.9.201.1")));
    EXPECT_EQ(interface_queries, 1);
    // ... and past it an address added since is seen, one removed is gone.
    interface_list_max_age = 0;
    interfaces.erase(interfaces.begin());
    EXPECT_TRUE(is_own_address(3, inet_addr("192.9.201.1")));
    EXPECT_FALSE(is_own_address(3, inet_addr("10.1.2.3")));
}

// A neighbour on the same network is not this host, and neither is 0, the value of an address
// field that is not set.
TEST_F(Interfaces, OwnAddresses)
{
    EXPECT_TRUE(is_own_address(3, inet_addr("192.9.200.5")));
    EXPECT_FALSE(is_own_address(3, inet_addr("192.9.200.6")));
    EXPECT_FALSE(is_own_address(3, 0));
}

TEST_F(Interfaces, UnicastAddressesNameOneHost)
{
    // Both listed interfaces are on /24s.
    struct row {
        const char *address;
        bool unicast;
    } rows[] = {
        {"10.1.2.9", true},          {"10.9.9.255", true},  // another network's
        {"192.9.200.5", true},       {"0.0.0.0", false},
        {"255.255.255.255", false},  {"224.0.0.1", false},
        {"239.255.255.250", false},  {"10.1.2.0", false},
        {"10.1.2.255", false},       {"192.9.200.255", false},
        {"192.9.200.0", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(is_unicast_address(3, inet_addr(r.address)), r.unicast) << r.address;
}

// --- deliver_reply and forward_reply --------------------------------------

const octets ether = {0x08, 0x00, 0x20, 0x12, 0x34, 0x56};

class Delivery : public Interfaces {
protected:
    // Aligned because the octets are read and written through a bootp_msg pointer.
    alignas(8) std::uint8_t buffer[request_buffer_size];
    bootp_msg *message = reinterpret_cast<bootp_msg *>(buffer);
    std::size_t request_length = bootp_msg_size;
    sockaddr_in from_address{};

    void SetUp() override { start_row(); }
    // Everything a row of a table starts from, as a test does.
    void start_row()
    {
        Interfaces::SetUp();
        interfaces = {"10.0.0.1", "192.168.5.1"};
        debug_level = 2;  // trace lines stay quiet; tests that read reports raise it
        record_replies();
        my_addr = inet_addr("172.31.0.1");
        from_address = {};
        std::memset(buffer, 0, sizeof buffer);
        message->op = BOOTREPLY;
        message->htype = 1;
        message->hlen = 6;
        std::memcpy(message->chaddr, ether.data(), ether.size());
        message->yiaddr = inet_addr("10.0.0.5");
        request_length = bootp_msg_size;
    }
    void TearDown() override { Interfaces::TearDown(); }
    // arrival: the interface the message came in by (0: unknown).
    checked_request request(unsigned arrival = 0)
    {
        checked_request r;
        EXPECT_EQ(make_request(buffer, request_length, from_address, arrival, &r), 0);
        return r;
    }
    void deliver(bool forwarding, in_addr_t override, bool vouched)
    {
        testing::internal::CaptureStderr();
        deliver_reply(*message, request_length,
                      {forwarding ? reply_kind::relayed : reply_kind::bootp, override, vouched, 0});
        reports = testing::internal::GetCapturedStderr();
    }
    void forward(unsigned arrival = 0)
    {
        testing::internal::CaptureStderr();
        forward_reply(request(arrival));
        reports = testing::internal::GetCapturedStderr();
    }
};

// The upper rows also set the addresses that rank below the expected one, so the order itself is
// tested. A relay agent is addressed on port 67, a client on 68. When forwarding, giaddr is this
// host's own address, so it is passed over as a destination.
TEST_F(Delivery, DestinationIsOverrideClientRelayOrBroadcastInThatOrder)
{
    struct row {
        const char *what;
        const char *override, *ciaddr, *giaddr;
        bool forwarding, vouched;
        const char *destination;
        int port;
        bool arp;
    } rows[] = {
        {"override first", "10.0.0.77", "10.0.0.9", "10.0.0.254", false, true, "10.0.0.77", 68,
         false},
        {"client address", nullptr, "10.0.0.9", "10.0.0.254", false, true, "10.0.0.9", 68, false},
        {"relay agent", nullptr, nullptr, "10.0.0.254", false, true, "10.0.0.254", 67, false},
        {"vouched new address", nullptr, nullptr, nullptr, false, true, "10.0.0.5", 68, true},
        {"unvouched: broadcast", nullptr, nullptr, nullptr, false, false, "255.255.255.255", 68,
         false},
        {"forwarded: broadcast", nullptr, nullptr, "10.0.0.1", true, false, "255.255.255.255",
         68, false},
        {"forwarded to its client", nullptr, "10.0.0.9", "10.0.0.1", true, false, "10.0.0.9", 68,
         false},
    };
    for (const auto &r : rows) {
        // A delivery may fill in siaddr and adds to the recorders, so each row needs a new start.
        start_row();
        message->ciaddr = r.ciaddr ? inet_addr(r.ciaddr) : 0;
        message->giaddr = r.giaddr ? inet_addr(r.giaddr) : 0;
        deliver(r.forwarding, r.override ? inet_addr(r.override) : 0, r.vouched);
        ASSERT_EQ(sent.size(), 1u) << r.what;
        EXPECT_EQ(dotted(sent[0].to.sin_addr.s_addr), r.destination) << r.what;
        EXPECT_EQ(ntohs(sent[0].to.sin_port), r.port) << r.what;
        EXPECT_EQ(sent[0].to.sin_family, AF_INET);
        EXPECT_EQ(sent[0].data.size(), bootp_msg_size);
        // An entry belongs only to the vouched row: the reply goes straight to an address the
        // client does not use yet, so the kernel could not resolve it.
        ASSERT_EQ(arps.size(), r.arp ? 1u : 0u) << r.what;
        if (std::string(r.destination) == "255.255.255.255") {
            // Out of the interface of the relay address when forwarded, else
            // the one nearest the new address.
            EXPECT_NE(sent[0].ifindex, 0) << r.what;
            EXPECT_EQ(dotted(sent[0].source), "10.0.0.1") << r.what;
        } else {
            EXPECT_EQ(sent[0].ifindex, 0) << r.what;  // the routes decide
        }
        if (r.arp) {
            EXPECT_EQ(dotted(arps[0].address), "10.0.0.5");
            EXPECT_EQ(octets(arps[0].octets, arps[0].octets + arps[0].length), ether);
            EXPECT_EQ(arps[0].hw_type, 1);
        }
    }
}

TEST_F(Delivery, EveryBroadcastChoosesItsInterfaceFromItsOwnReply)
{
    struct row {
        const char *what;
        const char *override, *ciaddr, *giaddr, *yiaddr;
        bool forwarding;
        const char *source;  // nullptr: no interface named
    } rows[] = {
        {"forwarded for the second network", nullptr, nullptr, "192.168.5.1", "192.168.5.9",
         true, "192.168.5.1"},
        {"reply address broadcast", "255.255.255.255", nullptr, nullptr, "10.0.0.5", false,
         "10.0.0.1"},
        {"client address broadcast", nullptr, "255.255.255.255", nullptr, "10.0.0.5", false,
         "10.0.0.1"},
        {"broadcast for no new address", "255.255.255.255", nullptr, nullptr, nullptr, false,
         nullptr},
        {"forwarded again", nullptr, nullptr, "192.168.5.1", "10.0.0.5", true, "192.168.5.1"},
        {"forwarded to a broadcast client address", nullptr, "255.255.255.255", "10.0.0.1",
         "192.168.5.9", true, "10.0.0.1"},
    };
    // One after the other, as they would come: no reply may inherit the
    // interface of the broadcast before it.
    for (const auto &r : rows) {
        // Empties the recorders but leaves the message alone; the four address fields are
        // therefore set one by one below.
        record_replies();
        message->ciaddr = r.ciaddr ? inet_addr(r.ciaddr) : 0;
        message->giaddr = r.giaddr ? inet_addr(r.giaddr) : 0;
        message->yiaddr = r.yiaddr ? inet_addr(r.yiaddr) : 0;
        // The row before may have had its server address filled in here, and an address that is
        // already set is kept.
        message->siaddr = 0;
        deliver(r.forwarding, r.override ? inet_addr(r.override) : 0, false);
        ASSERT_EQ(sent.size(), 1u) << r.what;
        EXPECT_EQ(dotted(sent[0].to.sin_addr.s_addr), "255.255.255.255") << r.what;
        if (r.source) {
            EXPECT_NE(sent[0].ifindex, 0) << r.what;
            EXPECT_EQ(dotted(sent[0].source), r.source) << r.what;
        } else {
            EXPECT_EQ(sent[0].ifindex, 0) << r.what;
        }
    }
}

// A siaddr of 0 is filled in for the server's own replies, vouched or not. A value already there
// is kept, and a forwarded reply is left as the other server wrote it, even at 0.
TEST_F(Delivery, ServerAddressIsTheInterfaceNearestTheClient)
{
    struct row {
        const char *what;
        const char *siaddr;
        bool forwarding, vouched;
        const char *expected;
    } rows[] = {
        {"nearest to the client", nullptr, false, true, "10.0.0.1"},
        {"nearest to a broadcast client's address", nullptr, false, false, "10.0.0.1"},
        {"kept when set", "10.9.9.9", false, true, "10.9.9.9"},
        {"forwarded keeps 0", nullptr, true, false, "0.0.0.0"},
    };
    for (const auto &r : rows) {
        start_row();
        message->siaddr = r.siaddr ? inet_addr(r.siaddr) : 0;
        message->giaddr = r.forwarding ? inet_addr("192.168.5.1") : 0;
        deliver(r.forwarding, 0, r.vouched);
        EXPECT_EQ(dotted(message->siaddr), r.expected) << r.what;
    }
    // No interface near enough: this host's own address.
    start_row();
    message->yiaddr = inet_addr("172.16.0.1");
    deliver(false, 0, true);
    EXPECT_EQ(dotted(message->siaddr), "172.31.0.1");
}

TEST_F(Delivery, ForwardedOnlyFromAServerToTheNetworkOfItsGateway)
{
    struct row {
        const char *what;
        const char *giaddr;
        int from_port;
        const char *ciaddr, *yiaddr;
        const char *destination;  // nullptr: dropped
        const char *report;       // at debug level 2, when dropped
        bool unheard = false;     // no request was heard for it
    } rows[] = {
        {"broadcast to the new address", "192.168.5.1", 67, nullptr, "192.168.5.9",
         "255.255.255.255", nullptr},
        {"to the client's own address", "192.168.5.1", 67, "192.168.5.20", "10.0.0.5",
         "192.168.5.20", nullptr},
        {"not our gateway", "192.168.5.2", 67, nullptr, "192.168.5.9", nullptr,
         "boot reply for gateway 192.168.5.2 is not ours"},
        {"no gateway", nullptr, 67, nullptr, "192.168.5.9", nullptr,
         "boot reply for gateway 0.0.0.0 is not ours"},
        {"not from a server's port", "192.168.5.1", 68, nullptr, "192.168.5.9", nullptr,
         "boot reply from port 68 is not from a server"},
        {"client address off the gateway's network", "192.168.5.1", 67, "10.0.0.9",
         "192.168.5.9", nullptr,
         "boot reply for 10.0.0.9 is not for the network of gateway 192.168.5.1"},
        {"new address off the gateway's network", "192.168.5.1", 67, nullptr, "10.0.0.5", nullptr,
         "boot reply for 10.0.0.5 is not for the network of gateway 192.168.5.1"},
        {"broadcast client address", "192.168.5.1", 67, "255.255.255.255", "192.168.5.9",
         nullptr,
         "boot reply for 255.255.255.255 is not for the network of gateway 192.168.5.1"},
        {"directed broadcast client address", "192.168.5.1", 67, "192.168.5.255",
         "192.168.5.9", nullptr, "boot reply for client address 192.168.5.255 names no host"},
        {"no request heard", "192.168.5.1", 67, nullptr, "192.168.5.9", nullptr,
         "boot reply 00000000 for 08.00.20.12.34.56 answers no request heard on lo", true},
    };
    for (const auto &r : rows) {
        start_row();
        debug_level = 3;
        message->giaddr = r.giaddr ? inet_addr(r.giaddr) : 0;
        message->ciaddr = r.ciaddr ? inet_addr(r.ciaddr) : 0;
        message->yiaddr = inet_addr(r.yiaddr);
        from_address.sin_port = htons(static_cast<std::uint16_t>(r.from_port));
        forget_heard_requests();
        if (!r.unheard)
            note_heard_request(message->xid, message->chaddr, 6, if_nametoindex("lo"), 0,
                               monotonic_ms());
        forward();
        EXPECT_TRUE(arps.empty()) << r.what;
        if (!r.destination) {
            EXPECT_TRUE(sent.empty()) << r.what;
            EXPECT_NE(reports.find(std::string("info(6):   ") + r.report), std::string::npos)
                << r.what << ": " << reports;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << r.what << ": " << reports;
        EXPECT_EQ(dotted(sent[0].to.sin_addr.s_addr), r.destination) << r.what;
        EXPECT_EQ(ntohs(sent[0].to.sin_port), 68) << r.what;
        EXPECT_EQ(message->siaddr, 0u);
        if (!r.ciaddr) {
            // The broadcast leaves by the interface of the relay address.
            EXPECT_EQ(dotted(sent[0].source), "192.168.5.1") << r.what;
        }
        // A request is answered once.
        sent.clear();
        forward();
        EXPECT_TRUE(sent.empty()) << r.what;
    }
}

TEST_F(Delivery, AnAnswerFromTheNetworkTheRequestWasHeardOnIsANeighboursAndClaimsNothing)
{
    // Every interface of the fixture is named after loopback; the request
    // was heard there.
    const unsigned heard_on = if_nametoindex("lo");
    debug_level = 3;
    message->giaddr = inet_addr("192.168.5.1");
    message->yiaddr = inet_addr("192.168.5.9");
    from_address.sin_port = htons(67);
    forget_heard_requests();
    note_heard_request(message->xid, message->chaddr, 6, heard_on, 0, monotonic_ms());
    forward(heard_on);
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(reports.find("boot reply for gateway 192.168.5.1 came from its own network"),
              std::string::npos)
        << reports;
    // The real server's answer, from another network, still passes.
    forward(heard_on + 1000);
    ASSERT_EQ(sent.size(), 1u) << reports;
    EXPECT_EQ(dotted(sent[0].to.sin_addr.s_addr), "255.255.255.255");
}

TEST_F(Delivery, RefusedArpEntryIsReportedAndTheReplyBroadcast)
{
    // Without the entry (no CAP_NET_ADMIN) the client, which answers no ARP
    // request for an address it does not have yet, hears only a broadcast.
    arp_errno = EPERM;
    debug_level = 3;
    // Vouched, so the entry is tried first; its refusal has to change the destination and not stop
    // the reply.
    deliver(false, 0, true);
    EXPECT_NE(reports.find("error(3):  ioctl(SIOCSARP): " + std::string(std::strerror(EPERM))),
              std::string::npos);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dotted(sent[0].to.sin_addr.s_addr), "255.255.255.255");
    EXPECT_EQ(ntohs(sent[0].to.sin_port), client_port);
}

TEST_F(Delivery, FailedSendIsReported)
{
    send_errno = ENETUNREACH;
    debug_level = 3;
    // Replies are not being held here, so the send is tried inside this call and its failure is
    // among the captured reports.
    deliver(false, 0, true);
    EXPECT_NE(reports.find("sendto: " + std::string(std::strerror(ENETUNREACH))),
              std::string::npos);
}

// The length passed in decides, not the size of the message structure: a client that sent 548
// octets gets 548 back.
TEST_F(Delivery, ReplyHasTheLengthOfTheRequest)
{
    request_length = 548;
    deliver(false, 0, true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data.size(), 548u);
}

// --- the reply queue and the receive batch ---------------------------------

// Replies marked by their xid, each in a buffer of its own as in a batch.
struct marked_replies {
    std::vector<std::vector<std::uint8_t>> buffers;
    // Octet 4 is the first of the xid, after op, htype, hlen and hops. Marks run from 1, so a
    // blank buffer is never taken for a marked one, and they are distinct as long as count is at
    // most 255.
    explicit marked_replies(int count) : buffers(count, std::vector<std::uint8_t>(bootp_msg_size))
    {
        for (int i = 0; i < count; i++)
            buffers[i][4] = static_cast<std::uint8_t>(i + 1);
    }
    // A result of 0 means that the reply was accepted; while replies are held, a failed send shows
    // up only at the release. ASSERT_EQ needs a void function and ends just this one, not the
    // calling test.
    void send_all()
    {
        reply_destination where{};
        where.to.sin_family = AF_INET;
        where.to.sin_port = htons(68);
        where.to.sin_addr.s_addr = inet_addr("10.0.0.5");
        for (auto &b : buffers)
            ASSERT_EQ(send_reply(b.data(), b.size(), where), 0);
    }
};

// Lists the marks in the order in which the seam recorded them; a reply whose send failed is not
// among them.
std::vector<int> marks_sent()
{
    std::vector<int> marks;
    for (const auto &r : sent)
        marks.push_back(r.data.at(4));
    return marks;
}

// The marks expected when nothing is lost or reordered: one_to(3) is {1, 2, 3}.
std::vector<int> one_to(int n)
{
    std::vector<int> v;
    for (int i = 1; i <= n; i++)
        v.push_back(i);
    return v;
}

TEST_F(Delivery, HeldRepliesLeaveTogetherInOrder)
{
    marked_replies replies(3);
    gather_replies(true);
    replies.send_all();
    EXPECT_TRUE(send_batches.empty());  // nothing leaves while gathered
    gather_replies(false);
    EXPECT_EQ(send_batches, std::vector<unsigned>{3});
    EXPECT_EQ(marks_sent(), one_to(3));
}

TEST_F(Delivery, FailedFirstSendOfABatchIsReportedAndTheRestGo)
{
    marked_replies replies(3);
    sends_to_fail = 1;
    send_errno = ENETUNREACH;
    debug_level = 3;
    gather_replies(true);
    replies.send_all();
    testing::internal::CaptureStderr();
    gather_replies(false);
    reports = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reports, std::string("corvane: error(3):  sendto: ") + std::strerror(ENETUNREACH) +
                           "\n");
    EXPECT_EQ(send_batches, (std::vector<unsigned>{3, 2}));
    EXPECT_EQ(marks_sent(), (std::vector<int>{2, 3}));
}

TEST_F(Delivery, FullQueueLeavesBeforeTheNextReply)
{
    marked_replies replies(receive_batch + 2);
    gather_replies(true);
    replies.send_all();
    EXPECT_EQ(send_batches, std::vector<unsigned>{receive_batch});
    gather_replies(false);
    EXPECT_EQ(send_batches, (std::vector<unsigned>{receive_batch, 2}));
    EXPECT_EQ(marks_sent(), one_to(receive_batch + 2));
}

// What reached the batch seams, in the order the calls came.
std::vector<std::string> seam_calls;
// The lines handed to the log seam, without the prefix that comes before their text.
std::vector<std::string> log_texts;

// Takes each line from its single iovec and cuts it after the first "]: ", so the expected texts
// need not know the prefix. The return value says that all lines were taken, leaving nothing to
// send again.
int record_log_send(mmsghdr *lines, unsigned count)
{
    seam_calls.push_back("lines " + std::to_string(count));
    for (unsigned i = 0; i < count; i++) {
        const iovec &part = lines[i].msg_hdr.msg_iov[0];
        std::string line(static_cast<const char *>(part.iov_base), part.iov_len);
        log_texts.push_back(line.substr(line.find("]: ") + 3));
    }
    return static_cast<int>(count);
}

// Notes the call among the log calls, so that their order can be checked, then lets record_send
// keep the replies as usual.
int record_and_send(int socket, mmsghdr *messages, unsigned count)
{
    seam_calls.push_back("replies " + std::to_string(count));
    return record_send(socket, messages, count);
}

// What the next receive call hands out; that call empties it.
std::vector<std::vector<std::uint8_t>> queued_datagrams;

// Stands in for the batch receive: copies each datagram into the caller's buffer, sets its length
// and sender, and returns how many there were. The queue is emptied even if it held more than
// count, so a test must queue no more than one batch. A datagram has to fit the caller's buffer,
// as its size is not checked here.
int hand_out_datagrams(int, mmsghdr *messages, unsigned count)
{
    unsigned n = 0;
    for (; n < count && n < queued_datagrams.size(); n++) {
        const auto &d = queued_datagrams[n];
        msghdr &header = messages[n].msg_hdr;
        std::memcpy(header.msg_iov[0].iov_base, d.data(), d.size());
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // A server's port, without which forward_reply would drop the replies in the batch.
        from.sin_port = htons(67);
        from.sin_addr.s_addr = inet_addr("10.0.0.9");
        std::memcpy(header.msg_name, &from, sizeof from);
        messages[n].msg_len = static_cast<unsigned>(d.size());
    }
    queued_datagrams.clear();
    return static_cast<int>(n);
}

TEST_F(Delivery, ABatchSendsItsRepliesAndLinesTogetherEachInOrder)
{
    if (!thread_database().table.hw_index)
        make_indexes();
    static const std::string empty_database = temp_file_with("");
    bootptab_path = empty_database.c_str();
    std::strcpy(my_hostname, "server");
    seam_calls.clear();
    log_texts.clear();
    send_batch_hook = record_and_send;
    log_connect_hook = []() -> int { return SOCK_DGRAM; };
    log_send_hook = record_log_send;
    system_log_hook = platform_system_log;
    receive_batch_hook = hand_out_datagrams;

    // Two requests nobody lists, two replies to forward, a short datagram.
    auto datagram = [](std::uint8_t op, std::uint8_t last, const char *giaddr, std::size_t size,
                       const char *yiaddr = nullptr) {
        std::vector<std::uint8_t> d(size);
        auto *m = reinterpret_cast<bootp_msg *>(d.data());
        m->op = op;
        m->htype = 1;
        m->hlen = 6;
        m->xid = last;
        std::memcpy(m->chaddr, ether.data(), ether.size());
        m->chaddr[5] = last;
        m->giaddr = giaddr ? inet_addr(giaddr) : 0;
        m->yiaddr = yiaddr ? inet_addr(yiaddr) : 0;
        return d;
    };
    // The two replies answer requests heard on the interface of their relay
    // addresses.
    for (std::uint8_t last : {0xB1, 0xB2}) {
        octets client = ether;
        client[5] = last;
        note_heard_request(last, client.data(), 6, if_nametoindex("lo"), 0, monotonic_ms());
    }
    queued_datagrams = {datagram(BOOTREQUEST, 0xA1, nullptr, bootp_msg_size),
                        datagram(BOOTREPLY, 0xB1, "192.168.5.1", bootp_msg_size, "192.168.5.9"),
                        datagram(BOOTREQUEST, 0xA2, nullptr, bootp_msg_size),
                        datagram(BOOTREPLY, 0xB2, "10.0.0.1", 548, "10.0.0.5"),
                        datagram(BOOTREQUEST, 0xA3, nullptr, bootp_msg_size - 1)};
    serve_receive_batch();
    receive_batch_hook = platform_receive_batch;
    log_send_hook = platform_log_send;
    log_connect_hook = platform_log_connect;

    EXPECT_EQ(seam_calls, (std::vector<std::string>{"replies 2", "lines 4"}));
    EXPECT_EQ(log_texts, (std::vector<std::string>{
                             "req from hw addr 08.00.20.12.34.A1, gw 0.0.0.0\n",
                             "unknown hw addr 08.00.20.12.34.A1 gw 0.0.0.0",
                             "req from hw addr 08.00.20.12.34.A2, gw 0.0.0.0\n",
                             "unknown hw addr 08.00.20.12.34.A2 gw 0.0.0.0",
                         }));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data.size(), bootp_msg_size);
    EXPECT_EQ(sent[0].data.at(4), 0xB1);
    EXPECT_EQ(dotted(sent[0].source), "192.168.5.1");
    EXPECT_EQ(sent[1].data.size(), 548u);
    EXPECT_EQ(sent[1].data.at(4), 0xB2);
    EXPECT_EQ(dotted(sent[1].source), "10.0.0.1");
}

// Counts the places where part occurs. The search goes on one character after each find; without
// that step it would find the same place for ever.
std::size_t count_lines(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at++)
        n++;
    return n;
}

// The configuration file is looked at once a batch, before its first
// message, and once a message where no batch is taken; a change made before
// the batch arrived answers all of it.
TEST_F(Delivery, ABatchChecksTheConfigurationOnceBeforeItsMessages)
{
    if (!thread_database().table.hw_index)
        make_indexes();
    static const std::string file = temp_file_with("");
    bootptab_path = file.c_str();
    testing::internal::CaptureStderr();
    reload_database(1);
    testing::internal::GetCapturedStderr();
    {
        std::FILE *f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("listed:ha=080020123456:ip=10.0.0.5:\n", f);
        std::fclose(f);
        const std::time_t later = std::time(nullptr) + 10;  // another stamp, whatever the clock
        const utimbuf times{later, later};
        ASSERT_EQ(utime(file.c_str(), &times), 0);
    }
    std::strcpy(my_hostname, "server");
    send_batch_hook = record_send;
    receive_batch_hook = hand_out_datagrams;
    auto request = [](std::size_t size) {
        std::vector<std::uint8_t> d(size);
        auto *m = reinterpret_cast<bootp_msg *>(d.data());
        m->op = BOOTREQUEST;
        m->htype = 1;
        m->hlen = 6;
        std::memcpy(m->chaddr, ether.data(), ether.size());
        return d;
    };
    debug_level = 4;
    queued_datagrams = {request(bootp_msg_size), request(bootp_msg_size), request(bootp_msg_size)};
    testing::internal::CaptureStderr();
    serve_receive_batch();
    std::string batch = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines(batch, "bootptab mtime: "), 1u) << batch;
    EXPECT_EQ(count_lines(batch, "reading new "), 1u) << batch;
    // The check comes before the first of them is answered.
    EXPECT_LT(batch.find("reading new "), batch.find("sending reply")) << batch;
    ASSERT_EQ(sent.size(), 3u);
    for (const auto &reply : sent)
        EXPECT_EQ(reinterpret_cast<const bootp_msg *>(reply.data.data())->yiaddr,
                  inet_addr("10.0.0.5"));

    // Only short datagrams: nothing to answer, nothing to check.
    queued_datagrams = {request(bootp_msg_size - 1)};
    testing::internal::CaptureStderr();
    serve_receive_batch();
    EXPECT_EQ(count_lines(testing::internal::GetCapturedStderr(), "bootptab mtime: "), 0u);

    // A short datagram's report stays beside its own receipt, before the
    // next datagram's, as when each datagram is taken alone.
    queued_datagrams = {request(bootp_msg_size - 1), request(bootp_msg_size)};
    testing::internal::CaptureStderr();
    serve_receive_batch();
    const std::string mixed = testing::internal::GetCapturedStderr();
    const std::size_t first = mixed.find("recvd pkt");
    const std::size_t second = mixed.find("recvd pkt", first + 1);
    const std::size_t shortly = mixed.find("received short packet");
    EXPECT_LT(first, shortly) << mixed;
    EXPECT_LT(shortly, second) << mixed;
    EXPECT_NE(second, std::string::npos) << mixed;

    // Without a batch every message has its own check.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; i++) {
        const std::vector<std::uint8_t> one = request(bootp_msg_size);
        std::memcpy(buffer, one.data(), one.size());
        handle_message(buffer, bootp_msg_size, sockaddr_in{});
    }
    EXPECT_EQ(count_lines(testing::internal::GetCapturedStderr(), "bootptab mtime: "), 2u);
    receive_batch_hook = platform_receive_batch;
    debug_level = 2;
    clear_database();
}

// At most 14 octets are entered, the room sockaddr has for an address. With a length of 255 the
// cut must come before the copy, as chaddr holds just 16. A length of 0 still makes an entry, an
// empty one.
TEST(ArpEntry, LongAddressesAreCut)
{
    arp_set_hook = record_arp;
    // A refusal set by an earlier test would otherwise still apply.
    arp_errno = 0;
    std::uint8_t chaddr[16];
    for (int i = 0; i < 16; i++)
        chaddr[i] = static_cast<std::uint8_t>(i + 1);
    struct row {
        int length, entered;
    } rows[] = {{6, 6}, {14, 14}, {16, 14}, {255, 14}, {0, 0}};
    for (const auto &r : rows) {
        arps.clear();
        // The hook takes the place of the ioctl, so no real socket is needed. Hardware type 6
        // differs from the 1 used elsewhere and shows that the type is passed on.
        install_arp_entry(-1, inet_addr("10.0.0.5"), chaddr, r.length, 6);
        ASSERT_EQ(arps.size(), 1u);
        EXPECT_EQ(arps[0].length, r.entered) << r.length;
        EXPECT_EQ(octets(arps[0].octets, arps[0].octets + arps[0].length),
                  octets(chaddr, chaddr + r.entered));
        EXPECT_EQ(arps[0].hw_type, 6);
    }
}

} // namespace

// The length is held between 0 and 6: 16 gives the same text as 6, so the seventh octet, 77, never
// shows, and a negative length gives an empty text like 0.
TEST(HwAddrText, AtMostSixOctets)
{
    const std::uint8_t octets[16] = {0x08, 0x00, 0x2B, 0x1A, 0x0C, 0xFF, 0x77};
    struct row {
        int length;
        const char *text;
    } rows[] = {{6, "08.00.2B.1A.0C.FF"}, {16, "08.00.2B.1A.0C.FF"}, {1, "08"}, {0, ""}, {-3, ""}};
    for (const auto &r : rows)
        EXPECT_STREQ(hw_addr_text(octets, r.length), r.text) << r.length;
}
