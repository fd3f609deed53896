// DHCP messages: recognising them, choosing the reply, and the reply's options.
#include "bootp.h"
#include "corvane.h"
#include "counters.h"
#include "decline.h"
#include "dhcp.h"
#include "dovend.h"
#include "fixtures.h"
#include "readfile.h"
#include "report.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using octets = std::vector<std::uint8_t>;

// The vendor area starts at octet 236. Its first four octets hold the magic, so the options proper
// begin at 240. The sname field (44 to 107) and the file field (108 to 235) lie before it and
// appear below as plain numbers.
constexpr std::size_t vend_at = 236;
// Fills reply buffers before a write. It differs from the zero octets used as padding, so an octet
// that still holds it was not written to.
constexpr std::uint8_t sentinel = 0xAA;

// A request of length octets whose options (after the magic) are given;
// magic false leaves the vendor area without one.
octets request(const octets &options, std::size_t length = 300, bool magic = true)
{
    // The buffer first gets room for the whole options even when length is smaller, so that the
    // copy below stays inside it. With 74 octets of options and length 300 it starts at 236 + 4 +
    // 74 = 314 octets.
    octets m(std::max(length, vend_at + 4 + options.size()), 0);
    m[0] = BOOTREQUEST;
    if (magic) {
        std::memcpy(&m[vend_at], vm_rfc1048, 4);
        std::memcpy(&m[vend_at + 4], options.data(), options.size());
    }
    // Cuts the message to what was "received". This is how the rows below get options that stop in
    // the middle: a 4-octet run and length 242 leave only the tag and length of option 53.
    m.resize(length);
    return m;
}

octets with_end(octets o)
{
    o.push_back(255);
    return o;
}

octets type_option(std::uint8_t type)
{
    return {53, 1, type};
}

// For tests that look at the fields read. The return value is dropped here, so a test of the
// verdict itself calls read_dhcp_request() directly.
dhcp_request read(const octets &message)
{
    dhcp_request r;
    read_dhcp_request(message.data(), message.size(), &r);
    return r;
}

// The return value has three kinds: 0 for a message that is not DHCP, dhcp_type_faulty for an
// option 53 that cannot be relied on, and otherwise the message type. The first kind can still be
// served as plain BOOTP, which is why the two failures are kept apart.
TEST(DhcpRecognition, OnlyAMagicAndAMessageTypeMakeADhcpMessage)
{
    struct row {
        const char *what;
        octets message;
        int type;
    };
    octets pads(70, 0);
    // The 70 pads put option 53 at octet 240 + 70 = 310. A message of 400 octets holds it, while
    // one of 300 ends after 60 octets of options, so the same run must give a type in one row and
    // none in the other.
    octets beyond_64 = pads;
    beyond_64.insert(beyond_64.end(), {53, 1, DHCPREQUEST, 255});
    octets discover_without_magic = request(with_end(type_option(DHCPDISCOVER)), 300, false);
    // request() copies no options when it writes no magic, so the tag has to be planted by hand.
    // Without this line the row would hold zeros and prove nothing about option 53.
    discover_without_magic[vend_at + 4] = 53;  // an option 53 but no magic before it
    const row rows[] = {
        {"no magic", discover_without_magic, 0},
        {"plain BOOTP area", request({255}), 0},
        {"message type", request(with_end(type_option(DHCPDISCOVER))), DHCPDISCOVER},
        {"after pads and another option", request({0, 0, 12, 2, 'a', 0, 53, 1, DHCPINFORM, 255}),
         DHCPINFORM},
        {"beyond the 64-octet area", request(beyond_64, 400), DHCPREQUEST},
        {"beyond what was received", request(beyond_64, 300), 0},
        {"after the end option", request({255, 53, 1, DHCPDISCOVER}), 0},
        {"type cut by the message end", request({53, 1}, 242), 0},
        {"two types that agree", request({53, 1, DHCPREQUEST, 53, 1, DHCPREQUEST, 255}),
         DHCPREQUEST},
        // An option 53 that could be read two ways is refused as a whole.
        {"type of length 2", request({53, 2, 1, 1, 255}), dhcp_type_faulty},
        {"type of length 0", request({53, 0, 255}), dhcp_type_faulty},
        {"type 0", request({53, 1, 0, 255}), dhcp_type_faulty},
        {"type 9", request({53, 1, 9, 255}), dhcp_type_faulty},
        {"a discover, then a request", request({53, 1, DHCPDISCOVER, 53, 1, DHCPREQUEST, 255}),
         dhcp_type_faulty},
        {"a good type, then one of length 2", request({53, 1, DHCPDISCOVER, 53, 2, 1, 1, 255}),
         dhcp_type_faulty},
    };
    // Checks three things that must agree for a row: the returned verdict, the type field, which
    // stays 0 unless a type was accepted, and the fault field, which is set exactly when the
    // verdict is dhcp_type_faulty.
    for (const row &r : rows) {
        dhcp_request got;
        EXPECT_EQ(read_dhcp_request(r.message.data(), r.message.size(), &got), r.type) << r.what;
        EXPECT_EQ(got.type, r.type > 0 ? r.type : 0) << r.what;
        EXPECT_EQ(got.fault != dhcp_type_fault::none, r.type == dhcp_type_faulty) << r.what;
    }
}

// Option 52 with value 1 opens the file field at octet 108 to options. The options field then says
// DISCOVER and the file field REQUEST, so types have to be compared across the areas and not just
// within one of them.
TEST(DhcpRecognition, TypeInTheFileFieldThatDisagreesIsAFault)
{
    octets m = request({52, 1, 1, 53, 1, DHCPDISCOVER, 255});
    const octets in_file = {53, 1, DHCPREQUEST, 255};
    std::memcpy(&m[108], in_file.data(), in_file.size());
    dhcp_request r;
    EXPECT_EQ(read_dhcp_request(m.data(), m.size(), &r), dhcp_type_faulty);
    EXPECT_EQ(r.fault, dhcp_type_fault::disagree);
    EXPECT_STREQ(dhcp_type_fault_text(r), "two message type options that disagree");
}

// The smallest size is 236 + 4 + 4 = 244: header, magic, the three octets of option 53 and the end
// option. At 243 the type is still whole but the end option is gone, and the message is not taken.
// From 300 octets on a message is of ordinary size and this test does not apply to it.
TEST(DhcpRecognition, ShortMessagesAreTakenOnlyAsDhcp)
{
    struct row {
        const char *what;
        octets message;
        bool taken;
    };
    const octets discover = with_end(type_option(DHCPDISCOVER));
    const row rows[] = {
        {"the smallest DHCP message", request(discover, 244), true},
        {"one octet less", request(discover, 243), false},
        {"a type cut short", request(discover, 242), false},
        {"systemd-networkd's size", request(discover, 283), true},
        {"a faulty type is still DHCP", request({53, 1, 0, 255}, 244), true},
        {"magic and end only", request({255}, 299), false},
        {"no magic", request(discover, 299, false), false},
        {"300 octets are no short message", request(discover, 300), false},
    };
    for (const row &r : rows)
        EXPECT_EQ(short_dhcp_message(r.message.data(), r.message.size()), r.taken) << r.what;
}

// Overload value 3 opens both fields. The type and requested address stand only in the file field
// (octet 108) and the server identifier only in sname (octet 44), so a reader that skipped either
// field would miss a value checked below.
TEST(DhcpRecognition, OptionsInOverloadedFieldsAreRead)
{
    octets m = request({52, 1, 3, 255});
    const octets in_file = {53, 1, DHCPREQUEST, 50, 4, 192, 0, 2, 7, 255};
    std::memcpy(&m[108], in_file.data(), in_file.size());
    const octets in_sname = {54, 4, 192, 0, 2, 1, 255};
    std::memcpy(&m[44], in_sname.data(), in_sname.size());
    dhcp_request r = read(m);
    EXPECT_EQ(r.type, DHCPREQUEST);
    EXPECT_EQ(r.overload, 3);
    EXPECT_TRUE(r.has_requested);
    EXPECT_EQ(r.requested, inet_addr("192.0.2.7"));
    EXPECT_TRUE(r.has_server_id);
    EXPECT_EQ(r.server_id, inet_addr("192.0.2.1"));
}

// The limit is the smaller of the announced size and the MTU, less 28 octets of IP and UDP
// headers: 1500 announced with an MTU of 1400 gives 1372. An announcement below 576 counts as 576,
// giving 548, and so does a missing one or an unknown MTU. The result is held between 300 and
// 1536: an MTU of 320 would leave 292 and is raised to 300, and 9000 is cut to 1536.
TEST(DhcpRecognition, ReplyLimitIsOption57OrTheMtuLessTheHeaders)
{
    struct row {
        int announced;  // -1: no option 57
        unsigned mtu;   // 0: unknown
        std::size_t limit;
    };
    const row rows[] = {
        {-1, 0, 548},      {-1, 1500, 548},    {1500, 0, 548},     {1500, 1500, 1472},
        {1500, 1400, 1372}, {1000, 1500, 972},  {576, 1500, 548},   {575, 1500, 548},
        {300, 1500, 548},  {0, 1500, 548},     {9000, 9000, 1536}, {1500, 320, 300},
    };
    for (const row &r : rows) {
        octets options = type_option(DHCPDISCOVER);
        // Option 57 is a 16-bit number, high octet first: 1500 goes out as 5, 220. A row with -1
        // sends no such option, which is a different case from announcing 0.
        if (r.announced >= 0)
            options.insert(options.end(), {57, 2, static_cast<std::uint8_t>(r.announced >> 8),
                                           static_cast<std::uint8_t>(r.announced)});
        dhcp_request q = read(request(with_end(options)));
        EXPECT_EQ(dhcp_reply_limit(q, r.mtu), r.limit) << r.announced << " " << r.mtu;
        // While reading, the MTU of the way back is not known yet, so the stored reply_limit has
        // to equal the result for MTU 0. A larger limit needs a later call that knows the MTU.
        EXPECT_EQ(q.reply_limit, dhcp_reply_limit(q, 0)) << r.announced;
    }
}

// Option 55 is sent twice, and the second list is appended to the first: 1, 3, 6 and then 12. The
// client identifier has a zero octet in its middle, so it must be kept by its length and not as a
// string.
TEST(DhcpRecognition, ParameterListAndClientIdentifierAreKept)
{
    dhcp_request r = read(request(with_end(
        {53, 1, DHCPDISCOVER, 55, 3, 1, 3, 6, 61, 7, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56,
         55, 1, 12})));
    EXPECT_EQ(octets(r.wanted, r.wanted + r.wanted_count), (octets{1, 3, 6, 12}));
    ASSERT_TRUE(r.has_client_id);
    EXPECT_EQ(octets(r.client_id, r.client_id + r.client_id_length),
              (octets{1, 0x52, 0x54, 0, 0x12, 0x34, 0x56}));
    EXPECT_FALSE(r.has_requested);
    EXPECT_FALSE(r.has_server_id);
    EXPECT_FALSE(r.has_relay_info);

    // A relay agent's option 82 is kept whole, sub-options and all.
    r = read(request(with_end({53, 1, DHCPREQUEST, 82, 6, 1, 2, 'e', '1', 2, 0})));
    // The second sub-option is empty, so the data ends in a zero length octet. That octet has to
    // survive as well, or the relay agent would get back something other than it sent.
    ASSERT_TRUE(r.has_relay_info);
    EXPECT_EQ(octets(r.relay_info, r.relay_info + r.relay_info_length),
              (octets{1, 2, 'e', '1', 2, 0}));
}

// A request that names another server gets silence whatever address it asks for. Other requests
// get an ACK only when the address is the entry's, the entry is the client's and the address is
// not declined, and a NAK otherwise. An INFORM is acknowledged even for a stranger's entry, since
// the client already has its address and no lease is given.
TEST(DhcpReplyChoice, EachStateOfTheClientGetsItsAnswer)
{
    const in_addr_t entry = inet_addr("192.0.2.50");
    const in_addr_t other = inet_addr("192.0.2.99");
    enum : int { own, stranger, declined };  // whose entry, or a declined address
    struct row {
        const char *what;
        std::uint8_t type;
        int requested;  // 0 none, 1 the entry's, 2 another
        int server_id;  // 0 none, 1 ours, 2 another server
        in_addr_t ciaddr;
        in_addr_t address;
        // 0 means that no reply is sent, as for DECLINE, RELEASE, a message type meant for
        // clients, or a DISCOVER for which there is no usable address.
        std::uint8_t reply;
        // Rows that leave this out describe a client whose own entry was found and whose address
        // is not declined.
        int binding = own;
    };
    const row rows[] = {
        {"discover", DHCPDISCOVER, 0, 0, 0, entry, DHCPOFFER},
        {"discover, entry without address", DHCPDISCOVER, 0, 0, 0, 0, 0},
        {"discover of a declined address", DHCPDISCOVER, 0, 0, 0, entry, 0, declined},
        {"selecting, our offer", DHCPREQUEST, 1, 1, 0, entry, DHCPACK},
        {"selecting, another address from us", DHCPREQUEST, 2, 1, 0, entry, DHCPNAK},
        {"selecting, another server", DHCPREQUEST, 1, 2, 0, entry, 0},
        {"selecting another server's address", DHCPREQUEST, 2, 2, 0, entry, 0},
        {"init-reboot, its address", DHCPREQUEST, 1, 0, 0, entry, DHCPACK},
        {"init-reboot, another address", DHCPREQUEST, 2, 0, 0, entry, DHCPNAK},
        {"init-reboot, a declined address", DHCPREQUEST, 1, 0, 0, entry, DHCPNAK, declined},
        {"renewing", DHCPREQUEST, 0, 0, entry, entry, DHCPACK},
        {"renewing, asks for another", DHCPREQUEST, 2, 0, entry, entry, DHCPNAK},
        {"renewing another host's address", DHCPREQUEST, 0, 0, entry, entry, DHCPNAK, stranger},
        {"init-reboot, another host's address", DHCPREQUEST, 1, 0, 0, entry, DHCPNAK, stranger},
        {"names no address", DHCPREQUEST, 0, 0, 0, entry, DHCPNAK},
        {"names no address, with our server id", DHCPREQUEST, 0, 1, 0, entry, DHCPNAK},
        {"names an address, entry has none", DHCPREQUEST, 1, 0, 0, 0, DHCPNAK},
        {"inform", DHCPINFORM, 0, 0, entry, entry, DHCPACK},
        {"inform from another host", DHCPINFORM, 0, 0, entry, entry, DHCPACK, stranger},
        {"decline", DHCPDECLINE, 1, 1, 0, entry, 0},
        {"release", DHCPRELEASE, 0, 1, entry, entry, 0},
        {"an offer sent to a server", DHCPOFFER, 0, 0, 0, entry, 0},
    };
    for (const row &r : rows) {
        dhcp_request q{};
        q.type = r.type;
        q.has_requested = r.requested != 0;
        // When nothing is requested this stays 0 and has_requested is false, so the address in
        // question has to come from ciaddr. With both present, option 50 counts: the row that
        // renews one address but asks for another expects a NAK.
        q.requested = r.requested == 1 ? entry : r.requested == 2 ? other : 0;
        q.has_server_id = r.server_id != 0;
        // The same address is set even in rows about another server. Whether the identifier is
        // ours reaches choose_dhcp_reply() as its last argument, so that function is tested
        // without knowing the server's addresses.
        q.server_id = inet_addr("192.0.2.1");
        // The two flags are whether the entry is the client's and whether its address is declined.
        // A declined row still belongs to the client; only stranger clears the first flag.
        dhcp_binding binding{r.address, r.binding != stranger, r.binding == declined};
        EXPECT_EQ(choose_dhcp_reply(q, r.ciaddr, binding, r.server_id == 1), r.reply) << r.what;
    }
}

// An entry that names hardware must match in both type and address. One that names none, like the
// subnet entry here, answers any client.
TEST(DhcpReplyChoice, AnEntryAnswersTheClientItNamesOrAnyWhenItNamesNone)
{
    arena a;
    host_entry *named = a.entry("ws");
    named->flags |= F_hw_addr | F_hw_type;
    named->hw_type = 1;
    // The seventh octet lies behind the six of the address and is not copied into the entry. The
    // match below must come out true despite it, so the comparison may cover the address's own
    // length only and not the whole 16-octet field.
    const std::uint8_t mac[16] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0xee};
    std::memcpy(named->hw_addr, mac, 6);
    std::uint8_t other[16] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
    EXPECT_TRUE(entry_names_client(named, 1, mac));
    EXPECT_FALSE(entry_names_client(named, 1, other));
    EXPECT_FALSE(entry_names_client(named, 6, mac)) << "another hardware type";
    EXPECT_TRUE(entry_names_client(a.entry("..net1"), 1, other)) << "a subnet entry";
}

// The options of a reply as (tag, data) pairs up to the end option.
struct reply_options {
    std::vector<std::pair<std::uint8_t, octets>> list;
    bool end_seen = false;
    // Index of the end option in the whole reply, not in the options. It means something only when
    // end_seen is true, since 0 is also its starting value.
    std::size_t end_at = 0;
};

// Reads the options field alone, from octet 240 to the end option. Options moved into the file and
// sname fields do not show up here; tests of those use tags_read_by_client().
reply_options options_of(const octets &reply, std::size_t length)
{
    reply_options found;
    std::size_t i = vend_at + 4;
    while (i < length) {
        std::uint8_t tag = reply[i];
        if (tag == 255) {
            found.end_seen = true;
            found.end_at = i;
            break;
        }
        // A pad is a single octet without a length, so stepping over it as over an option would
        // take the next tag for a length.
        if (tag == 0) {
            i++;
            continue;
        }
        std::size_t size = reply[i + 1];
        found.list.push_back({tag, octets(&reply[i + 2], &reply[i + 2 + size])});
        i += 2 + size;
    }
    return found;
}

std::vector<std::uint8_t> tags_of(const reply_options &o)
{
    std::vector<std::uint8_t> tags;
    for (auto &[tag, data] : o.list)
        tags.push_back(tag);
    return tags;
}

struct reply_case : testing::Test {
    host_values values{};
    host_entry entry{0, nullptr, &values, nullptr, 0, 0, 0, 0, 0, {}};
    // Each report is kept as its level, a blank and the text, so that one string comparison checks
    // both, as in "5 : No room for ...".
    std::vector<std::string> reports;
    // Room for the largest reply and sentinels behind it.
    octets buffer = octets(1536, sentinel);

    void SetUp() override
    {
        // The hook's lambda captures nothing and so cannot reach the fixture through this. A
        // static pointer, set anew for each test, leads it to the running one.
        static reply_case *current;
        current = this;
        report_hook = [](int level, report_kind, const char *text) {
            current->reports.push_back(std::to_string(level) + " " + text);
        };
    }
    // The pointer kept by SetUp() goes stale when this fixture is destroyed, so the hook must be
    // gone before a later test makes a report.
    void TearDown() override { report_hook = nullptr; }

    // Leaves out the last argument of write_dhcp_options(), so replies written this way carry no
    // option 82. Tests of the relay case call the function directly.
    std::size_t write(const dhcp_request &q, std::uint8_t type, const octets &entry_options)
    {
        return write_dhcp_options(buffer.data(), q, type, inet_addr("192.0.2.1"),
                                  {entry_options.data(), entry_options.size()}, &entry);
    }
};

// The rest is zero: no parameter list, no client identifier and no relay information. A test adds
// just what it is about.
dhcp_request asking(std::uint8_t type, std::size_t limit = dhcp_reply_max)
{
    dhcp_request q{};
    q.type = type;
    q.reply_limit = limit;
    return q;
}

TEST_F(reply_case, LeadingOptionsThenTheEntrysInEncoderOrder)
{
    const octets entry_options = {1, 4, 255, 255, 255, 0, 3, 4, 192, 0, 2, 1, 255};
    std::size_t length = write(asking(DHCPDISCOVER), DHCPOFFER, entry_options);
    // The options end early and the reply is padded: 240 octets of header and magic, 3 + 6 + 6 =
    // 15 of options 53, 54 and 51, 12 from the entry and the end option make 268, which is filled
    // up to the BOOTP minimum of 300.
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(octets(&buffer[vend_at], &buffer[vend_at + 4]), octets(vm_rfc1048, vm_rfc1048 + 4));
    reply_options o = options_of(buffer, length);
    ASSERT_TRUE(o.end_seen);
    EXPECT_EQ(tags_of(o), (std::vector<std::uint8_t>{53, 54, 51, 1, 3}));
    EXPECT_EQ(o.list[0].second, octets{DHCPOFFER});
    EXPECT_EQ(o.list[1].second, (octets{192, 0, 2, 1}));
    // A lease time with all bits set stands for an infinite lease in DHCP.
    EXPECT_EQ(o.list[2].second, (octets{255, 255, 255, 255}));
    // Zero octets behind the end, and nothing written past the length.
    for (std::size_t i = o.end_at + 1; i < length; i++)
        ASSERT_EQ(buffer[i], 0) << i;
    EXPECT_EQ(buffer[length], sentinel);
    EXPECT_TRUE(reports.empty());
}

// A lease time goes only with an address that is being given out, so the answer to an INFORM has
// none. A NAK drops the entry's options as well, although the mask is handed to the writer in each
// row, but it still returns the client identifier.
TEST_F(reply_case, WhichLeadingOptionsEachReplyCarries)
{
    struct row {
        const char *what;
        std::uint8_t request_type, reply_type;
        bool client_id;
        std::vector<std::uint8_t> tags;
    };
    const octets mask = {1, 4, 255, 255, 255, 0, 255};
    const row rows[] = {
        {"ack to a request", DHCPREQUEST, DHCPACK, false, {53, 54, 51, 1}},
        {"ack to an inform", DHCPINFORM, DHCPACK, false, {53, 54, 1}},
        {"nak", DHCPREQUEST, DHCPNAK, false, {53, 54}},
        {"client identifier returned", DHCPDISCOVER, DHCPOFFER, true, {53, 54, 51, 61, 1}},
        {"nak returns it too", DHCPREQUEST, DHCPNAK, true, {53, 54, 61}},
    };
    for (const row &r : rows) {
        dhcp_request q = asking(r.request_type);
        if (r.client_id) {
            q.has_client_id = true;
            q.client_id_length = 3;
            q.client_id[0] = 1;
            q.client_id[1] = 2;
            q.client_id[2] = 3;
        }
        // The buffer keeps what the row before wrote. That does no harm here because options_of()
        // stops at the first end option, which each write sets anew.
        std::size_t length = write(q, r.reply_type, mask);
        EXPECT_EQ(tags_of(options_of(buffer, length)), r.tags) << r.what;
    }
}

// Entry options of the given tags, each of size octets in all.
octets options_sized(std::initializer_list<std::uint8_t> tags, std::uint8_t size)
{
    // The given size includes the tag and length octets, so 40 means 38 octets of data, and size
    // must be at least 2. The data repeats the tag, which makes a misplaced option easy to
    // recognise in a dump.
    octets run;
    for (std::uint8_t tag : tags) {
        run.push_back(tag);
        run.push_back(static_cast<std::uint8_t>(size - 2));
        for (int i = 0; i < size - 2; i++)
            run.push_back(tag);
    }
    run.push_back(255);
    return run;
}

TEST_F(reply_case, OptionsRunPastSixtyFourOctetsUpToTheLimit)
{
    // Seven options of 40 octets: 280 octets, more than a BOOTP area holds.
    octets run = options_sized({2, 4, 5, 6, 7, 8, 9}, 40);
    std::size_t length = write(asking(DHCPDISCOVER), DHCPOFFER, run);
    reply_options o = options_of(buffer, length);
    EXPECT_EQ(tags_of(o), (std::vector<std::uint8_t>{53, 54, 51, 2, 4, 5, 6, 7, 8, 9}));
    // The reply is 240 + 15 + 280 + 1 = 536 octets. It is past 300, so no padding follows and the
    // end option is its last octet.
    EXPECT_EQ(length, o.end_at + 1);
    EXPECT_GT(length, 500u);
    EXPECT_LE(length, dhcp_reply_max);
    EXPECT_TRUE(reports.empty());
}

TEST_F(reply_case, AskedForOptionsComeFirstInTheirOrder)
{
    // Room after the leading options of a 300-octet reply: 300 - 236 - 4 -
    // 15 - 1 = 44 octets; three options of 20 do not all fit.
    octets run = options_sized({4, 5, 6}, 20);
    dhcp_request q = asking(DHCPDISCOVER, 300);
    // Tag 1 is asked for but the entry has no such option. It is passed over silently: the only
    // report expected below is for option 4, which the entry has but for which no room is left.
    const std::uint8_t wanted[] = {6, 1, 5};
    std::memcpy(q.wanted, wanted, sizeof wanted);
    q.wanted_count = sizeof wanted;
    std::size_t length = write(q, DHCPOFFER, run);
    // Options 6 and 5 use 40 of the 44 octets, which brings the reply to 296 with its end option.
    // Padding adds the last four.
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(tags_of(options_of(buffer, length)), (std::vector<std::uint8_t>{53, 54, 51, 6, 5}));
    EXPECT_EQ(reports, (std::vector<std::string>{"5 : No room for \"ts\" option"}));
    EXPECT_EQ(buffer[300], sentinel);

    // With room for all of them too; the ones not asked for follow in the
    // encoder's order.
    reports.clear();
    q.reply_limit = dhcp_reply_max;
    length = write(q, DHCPOFFER, run);
    EXPECT_EQ(tags_of(options_of(buffer, length)), (std::vector<std::uint8_t>{53, 54, 51, 6, 5, 4}));
    EXPECT_TRUE(reports.empty());
    // The array still holds the old tags. With a count of 0 they must not be looked at, and the
    // options go back to the encoder's order.
    q.wanted_count = 0;
    length = write(q, DHCPOFFER, run);
    EXPECT_EQ(tags_of(options_of(buffer, length)), (std::vector<std::uint8_t>{53, 54, 51, 4, 5, 6}));
    // A tag asked for twice still goes once.
    const std::uint8_t twice[] = {5, 5, 4, 5};
    // Option 5 is asked for three times and is placed at its first mention only; 4 follows, and 6,
    // which was not asked for, comes last.
    std::memcpy(q.wanted, twice, sizeof twice);
    q.wanted_count = sizeof twice;
    length = write(q, DHCPOFFER, run);
    EXPECT_EQ(tags_of(options_of(buffer, length)), (std::vector<std::uint8_t>{53, 54, 51, 5, 4, 6}));
}

// The options as a client reads them: the options field, then the file and
// the sname field when option 52 says so; each area up to its end option.
std::vector<std::uint8_t> tags_read_by_client(const octets &reply, std::size_t length,
                                              std::uint8_t *overload = nullptr)
{
    std::vector<std::uint8_t> tags;
    std::uint8_t seen_overload = 0;
    // Walks one area and checks its form on the way: no option may cross the area's end, and an
    // end option must close it. A client reads each area separately, so an option split between
    // two of them would be lost to it.
    auto read_area = [&](std::size_t at, std::size_t end) {
        bool closed = false;
        while (at < end) {
            std::uint8_t tag = reply[at];
            if (tag == 255) {
                closed = true;
                break;
            }
            if (tag == 0) {
                at++;
                continue;
            }
            EXPECT_LE(at + 2 + reply[at + 1], end) << "an option runs out of its area";
            // The value is noted while the area is being read, because it decides whether the two
            // areas below are read at all.
            if (tag == 52)
                seen_overload = reply[at + 2];
            tags.push_back(tag);
            at += 2u + reply[at + 1];
        }
        EXPECT_TRUE(closed) << "an area without its end option";
    };
    read_area(vend_at + 4, length);
    // The bits are tested one by one: 1 is the file field, 2 is sname and 3 both. The file field
    // is read first, which sets the order the expected tags below are written in.
    if (seen_overload & 1)
        read_area(108, 236);
    if (seen_overload & 2)
        read_area(44, 108);
    if (overload)
        *overload = seen_overload;
    return tags;
}

TEST_F(reply_case, OptionsThatDoNotFitGoOnInEmptyFileAndSnameFields)
{
    // Nine options of 60 octets: 548 octets of reply hold four of them
    // behind the leading ones; the file field two more and sname one.
    octets run = options_sized({2, 4, 5, 6, 7, 8, 9, 10, 11}, 60);
    struct row {
        const char *what;
        bool file_free, sname_free;
        std::uint8_t overload;
        std::vector<std::uint8_t> after_lead;  // in the order a client reads them
        std::size_t left_out;
    };
    const row rows[] = {
        {"both free", true, true, 3, {52, 2, 4, 5, 6, 7, 8, 9}, 2},
        {"file free", true, false, 1, {52, 2, 4, 5, 6, 7, 8}, 3},
        {"sname free", false, true, 2, {52, 2, 4, 5, 6, 7}, 4},
        {"neither", false, false, 0, {2, 4, 5, 6}, 5},
    };
    for (const row &r : rows) {
        reports.clear();
        // The writer is not told which fields are free; it sees that from their contents.
        // Sentinels everywhere make both fields look used, and the two fills below then clear the
        // ones that the row calls free.
        std::fill(buffer.begin(), buffer.end(), sentinel);
        if (r.file_free)
            std::fill(&buffer[108], &buffer[236], 0);
        if (r.sname_free)
            std::fill(&buffer[44], &buffer[108], 0);
        std::uint8_t overload = 0;
        // Of 548 octets, 240 + 15 + 1 are taken, which leaves 292, or 289 once option 52 has its
        // three. Four options of 60 fit there. The file field's 128 octets take two and an end
        // option (121), and sname's 64 take one and an end option (61).
        std::size_t length = write(asking(DHCPDISCOVER), DHCPOFFER, run);
        std::vector<std::uint8_t> tags = tags_read_by_client(buffer, length, &overload);
        std::vector<std::uint8_t> expected = {53, 54, 51};
        expected.insert(expected.end(), r.after_lead.begin(), r.after_lead.end());
        EXPECT_EQ(tags, expected) << r.what;
        EXPECT_EQ(overload, r.overload) << r.what;
        // One report is made for each option that found no place: with both fields free, seven of
        // the nine are placed and two reported.
        EXPECT_EQ(reports.size(), r.left_out) << r.what;
        EXPECT_LE(length, dhcp_reply_max) << r.what;
        EXPECT_EQ(buffer[length], sentinel) << r.what;
        if (!r.file_free) {
            EXPECT_EQ(buffer[108], sentinel) << r.what << ": the file field is left alone";
        }
        if (!r.sname_free) {
            EXPECT_EQ(buffer[44], sentinel) << r.what << ": the sname field is left alone";
        }
    }
}

// Both fields are free here, yet two options of 60 octets fit behind the leading ones. Option 52
// must then be absent, and the 192 octets of sname and file (64 + 128) must stay zero so that they
// do not look like a name.
TEST_F(reply_case, NoOverloadWhenEverythingFits)
{
    std::fill(&buffer[44], &buffer[236], 0);
    std::size_t length = write(asking(DHCPDISCOVER), DHCPOFFER, options_sized({2, 4}, 60));
    std::uint8_t overload = 0;
    EXPECT_EQ(tags_read_by_client(buffer, length, &overload),
              (std::vector<std::uint8_t>{53, 54, 51, 2, 4}));
    EXPECT_EQ(overload, 0);
    EXPECT_EQ(std::count(&buffer[44], &buffer[236], 0), 192);
}

// Option 82 is the relay agent's own data. It is returned, also in a NAK, when the reply goes
// through the relay, and is kept out of a reply that goes elsewhere even though the request
// carried it.
TEST_F(reply_case, RelayAgentInformationGoesBackLastAndOnlyToTheRelay)
{
    dhcp_request q = asking(DHCPREQUEST);
    const octets info = {1, 5, 'e', 't', 'h', '0', '7', 2, 2, 0xab, 0xcd};
    q.has_relay_info = true;
    q.relay_info_length = info.size();
    std::memcpy(q.relay_info, info.data(), info.size());
    const octets run = options_sized({2, 4}, 10);
    struct row {
        std::uint8_t type;
        bool to_relay;
        std::vector<std::uint8_t> tags;
    };
    const row rows[] = {
        {DHCPACK, true, {53, 54, 51, 2, 4, 82}},
        {DHCPNAK, true, {53, 54, 82}},
        {DHCPACK, false, {53, 54, 51, 2, 4}},
    };
    for (const row &r : rows) {
        std::size_t length = write_dhcp_options(buffer.data(), q, r.type, inet_addr("192.0.2.1"),
                                                {run.data(), run.size()}, &entry, r.to_relay);
        reply_options o = options_of(buffer, length);
        EXPECT_EQ(tags_of(o), r.tags) << int{r.type} << " " << r.to_relay;
        if (r.to_relay) {
            EXPECT_EQ(o.list.back().second, info);
        }
    }
    // The room it needs is held back from the entry's options.
    reports.clear();
    // At 300 octets there are 44 for options behind the leading ones. Option 82 needs 11 + 2 = 13
    // of them, which leaves 31 for the entry, enough for two options of 10.
    q.reply_limit = 300;
    std::size_t length = write_dhcp_options(buffer.data(), q, DHCPACK, inet_addr("192.0.2.1"),
                                            {run.data(), run.size()}, &entry, true);
    EXPECT_EQ(tags_of(options_of(buffer, length)), (std::vector<std::uint8_t>{53, 54, 51, 2, 4, 82}));
    // Two options of 22 octets would fill the 44 exactly and push option 82 out. As its 13 octets
    // are set aside first, only one of the two goes in.
    const octets big = options_sized({2, 4}, 22);
    length = write_dhcp_options(buffer.data(), q, DHCPACK, inet_addr("192.0.2.1"),
                                {big.data(), big.size()}, &entry, true);
    EXPECT_EQ(tags_of(options_of(buffer, length)), (std::vector<std::uint8_t>{53, 54, 51, 2, 82}));
    EXPECT_EQ(length, 300u);
}

// Option 82 goes back whole, split again into options of 255 octets where
// it is longer, and its room comes before a long option 61's and the
// entry's: the relay agent needs it to deliver the reply.
TEST_F(reply_case, RelayAgentInformationGoesBackWholeBeforeAnythingCrowdsItOut)
{
    struct row {
        const char *what;
        std::size_t info_size;
        std::size_t client_id_size;  // 0: no option 61
        std::size_t limit;
        bool echoed;  // the whole option 82 is in the reply
        std::vector<std::uint8_t> tags;  // of the reply, in order
    };
    // The rows follow from 256 octets for header, magic, leading options and end. With a limit of
    // 548, the 42 octets of option 82 leave 250, too few for the 257 of a 255-octet identifier,
    // while the entry's 10 still fit. At 400 octets of relay information the two pieces need 404
    // where 292 are left, so it is dropped entirely and not cut.
    const row rows[] = {
        {"longer than one option", 300, 0, 1000, true, {53, 54, 51, 2, 82, 82}},
        {"three options long", 600, 0, 1000, true, {53, 54, 51, 2, 82, 82, 82}},
        {"exactly one option", 255, 0, dhcp_reply_max, true, {53, 54, 51, 2, 82}},
        {"a long option 61 gives way", 40, 255, dhcp_reply_max, true, {53, 54, 51, 2, 82}},
        {"both fit", 40, 200, 1000, true, {53, 54, 51, 61, 2, 82}},
        {"too long for the reply", 400, 0, dhcp_reply_max, false, {53, 54, 51, 2}},
    };
    const octets run = options_sized({2}, 10);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        dhcp_request q = asking(DHCPREQUEST, r.limit);
        // Checked before the fill below, which would otherwise run past the array. A smaller
        // relay_info then shows up as a failed row and not as overwritten memory.
        if (r.info_size > sizeof q.relay_info) {
            ADD_FAILURE() << "no room for " << r.info_size << " octets of option 82";
            continue;
        }
        q.has_relay_info = true;
        q.relay_info_length = r.info_size;
        // Sub-options of 10 octets each, so a cut shows.
        for (std::size_t i = 0; i < r.info_size; i++)
            q.relay_info[i] = static_cast<std::uint8_t>(i % 10 == 0 ? 1 : i % 10 == 1 ? 8 : i);
        q.has_client_id = r.client_id_size != 0;
        q.client_id_length = r.client_id_size;
        std::fill_n(q.client_id, r.client_id_size, 0x61);
        reports.clear();
        std::size_t length = write_dhcp_options(buffer.data(), q, DHCPACK, inet_addr("192.0.2.1"),
                                                {run.data(), run.size()}, &entry, true);
        reply_options o = options_of(buffer, length);
        EXPECT_TRUE(o.end_seen);
        EXPECT_LE(length, r.limit);
        EXPECT_EQ(tags_of(o), r.tags);
        // The data of the several options 82 is joined in order before the comparison, as a
        // receiver does: 300 octets come back as 255 and 45, and 600 as 255, 255 and 90.
        octets echoed;
        for (const auto &[tag, data] : o.list)
            if (tag == 82)
                echoed.insert(echoed.end(), data.begin(), data.end());
        if (r.echoed) {
            EXPECT_EQ(echoed, octets(q.relay_info, q.relay_info + r.info_size));
        } else {
            // All or nothing: a shortened option 82 could end inside a sub-option and mislead the
            // relay agent, so no part of it may be sent, and the omission is reported.
            EXPECT_TRUE(echoed.empty());
            EXPECT_EQ(reports,
                      (std::vector<std::string>{"5 : No room for \"(relay agent information)\" option"}));
        }
    }
}

// A relay agent information option sent in several options is read as one,
// however long.
TEST(DhcpRecognition, RelayAgentInformationSplitIsReadWhole)
{
    // Two options of 200 octets give 400 in all, more than one length octet can express. The
    // values run on from the first part into the second, wrapping at 256, so parts that were
    // swapped or overwritten would not compare equal.
    octets options = type_option(DHCPDISCOVER);
    octets info;
    for (int part = 0; part < 2; part++) {
        options.push_back(82);
        options.push_back(200);
        for (int i = 0; i < 200; i++) {
            options.push_back(static_cast<std::uint8_t>(part * 200 + i));
            info.push_back(static_cast<std::uint8_t>(part * 200 + i));
        }
    }
    dhcp_request r = read(request(with_end(options), 700));
    EXPECT_TRUE(r.has_relay_info);
    EXPECT_EQ(octets(r.relay_info, r.relay_info + r.relay_info_length), info);
}

TEST_F(reply_case, ShorterOptionsStillFitBehindOneThatDoesNot)
{
    octets run = options_sized({4}, 50);
    octets small = options_sized({5}, 6);
    // Takes away the end option of the first run. Left in place, it would close the run there and
    // option 5 would not be seen.
    run.pop_back();
    run.insert(run.end(), small.begin(), small.end());
    std::size_t length = write(asking(DHCPDISCOVER, 300), DHCPOFFER, run);
    // There are 44 octets of room. Option 4 with its 50 is left out and reported, but the writer
    // goes on and still places the 6 octets of option 5.
    EXPECT_EQ(tags_of(options_of(buffer, length)), (std::vector<std::uint8_t>{53, 54, 51, 5}));
    EXPECT_EQ(reports, (std::vector<std::string>{"5 : No room for \"ts\" option"}));
}

TEST_F(reply_case, EntryOptionsTheServerSetsItselfAreLeftOut)
{
    // Generic options of the entry with the tags of 51, 53, 54 and 61, a pad
    // octet, and a cut option at the end of the run.
    const octets run = {51, 4, 0, 0, 0, 60, 0, 53, 1, 2, 54, 4, 1, 2, 3, 4,
                        61, 2, 9, 9, 43, 2, 7, 7, 66, 10, 'x'};
    // This run has no end option. Its given size bounds it, and the last option claims ten octets
    // where one is left, so it must be dropped without reading on past the run.
    std::size_t length = write(asking(DHCPREQUEST), DHCPACK, run);
    reply_options o = options_of(buffer, length);
    EXPECT_EQ(tags_of(o), (std::vector<std::uint8_t>{53, 54, 51, 43}));
    // The entry's own option 51 said 0, 0, 0, 60. Finding the infinite time here shows that the
    // value is the server's and not one copied from the entry.
    EXPECT_EQ(o.list[2].second, (octets{255, 255, 255, 255}));
}

// Declined addresses, not offered from a database loaded as the daemon loads it.
struct decline_case : testing::Test {
    const std::uint8_t mac[16] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    const in_addr_t address = inet_addr("192.0.2.50");
    const std::string vm = "vm:ha=525400123456:ip=192.0.2.50:sm=255.255.255.0:\n";
    const std::string other = "other:ha=525400654321:ip=192.0.2.51:\n";

    // The declines are held outside the fixture, so they are cleared before and after each test;
    // otherwise one test's declined address would be withheld in the next.
    void SetUp() override { clear_declines(); }
    void TearDown() override
    {
        clear_declines();
        decline_seconds = decline_default_seconds;
    }
    // The entry is looked up at each call, so it is the one in the database loaded last. The time
    // is passed in, which lets the tests step through the period without waiting.
    void decline(in_addr_t what, std::int64_t now)
    {
        note_declined_address(what, 1, mac, find_by_hw(1, mac), now);
    }
};

TEST_F(decline_case, DeclinedForItsTimeThenOfferedAgain)
{
    load(vm + other);
    decline(address, 1000);
    EXPECT_TRUE(address_declined(address, 1000));
    EXPECT_TRUE(address_declined(address, 1000 + decline_default_seconds - 1));
    EXPECT_FALSE(address_declined(inet_addr("192.0.2.51"), 1000));
    // The period excludes its last moment: still declined one second before 1000 +
    // decline_default_seconds, and free at that second exactly.
    EXPECT_FALSE(address_declined(address, 1000 + decline_default_seconds));
    // The lookup that found the period over has also given up the slot, because nothing else
    // happened between it and this count.
    EXPECT_EQ(declined_count(), 0u);
    // A second decline starts the time anew.
    decline(address, 2000);
    decline(address, 2300);
    EXPECT_EQ(declined_count(), 1u);
    // The second decline reuses the slot and counts from 2300. This moment is 299 seconds after
    // the first one's period ended, so it holds only if the time was really restarted.
    EXPECT_TRUE(address_declined(address, 2300 + decline_default_seconds - 1));
}

// A decline outlives a reload as long as the client's entry reads the same, so adding an unrelated
// host does not free the address. A change to the entry, even one that leaves address and hardware
// alone, is taken as the administrator having dealt with it.
TEST_F(decline_case, AReloadReleasesOnlyWhenItChangedTheEntry)
{
    load(vm + other);
    decline(address, 1000);
    load(vm + other + "third:ha=525400999999:ip=192.0.2.52:\n");
    EXPECT_TRUE(address_declined(address, 1001)) << "the entry is as it was";
    // Only the subnet mask differs from the entry declined above.
    load("vm:ha=525400123456:ip=192.0.2.50:sm=255.255.255.128:\n" + other);
    EXPECT_FALSE(address_declined(address, 1002)) << "the entry was mended";
    EXPECT_EQ(declined_count(), 0u);

    decline(address, 1000);
    load(other);
    EXPECT_FALSE(address_declined(address, 1001)) << "the entry is gone";
}

TEST_F(decline_case, AFullTableEndsTheOldestDecline)
{
    load(vm);
    const host_entry *entry = find_by_hw(1, mac);
    for (std::size_t i = 0; i < declined_slots; i++)
        note_declined_address(htonl(0x0a000001 + static_cast<std::uint32_t>(i)), 1, mac, entry,
                              static_cast<std::int64_t>(5000 - i));
    EXPECT_EQ(declined_count(), declined_slots);
    const in_addr_t oldest = htonl(0x0a000001 + declined_slots - 1);
    // Makes sure that the oldest decline is still in force at 5000. Its absence further down is
    // then due to the full table and not to its period having ended.
    EXPECT_TRUE(address_declined(oldest, 5000));
    note_declined_address(address, 1, mac, entry, 5000);
    EXPECT_EQ(declined_count(), declined_slots);
    EXPECT_TRUE(address_declined(address, 5000));
    EXPECT_FALSE(address_declined(oldest, 5000));
    EXPECT_TRUE(address_declined(htonl(0x0a000001), 5000));
}

TEST(DhcpText, HardwareAddressAndTypeNames)
{
    const std::uint8_t mac[] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    EXPECT_STREQ(dhcp_hw_text(mac, 6), "52:54:00:12:34:56");
    EXPECT_STREQ(dhcp_hw_text(mac, 0), "");
    std::uint8_t long_address[16] = {};
    // A length of 200 is held to the 16 octets of a hardware address field. Each octet takes two
    // digits and all but the last a colon, which makes 47 characters.
    EXPECT_EQ(std::strlen(dhcp_hw_text(long_address, 200)), 16u * 3 - 1);
    EXPECT_STREQ(dhcp_type_name(DHCPACK), "DHCPACK");
    EXPECT_STREQ(dhcp_type_name(DHCPNAK), "DHCPNAK");
    // Numbers without a name are still shown, as DHCP and the number, so a log line can tell them
    // apart.
    EXPECT_STREQ(dhcp_type_name(0), "DHCP0");
    EXPECT_STREQ(dhcp_type_name(200), "DHCP200");
}

} // namespace

namespace {

// The entry's options in a DHCP reply are the run that the RFC 1048
// encoder writes for it in an area larger than any reply (the HTTP class
// where its magic was), placed by the writer of a run, with the reports
// that both make.
TEST(EntryOptions, AreTheEncodersRunPlacedAlike)
{
    std::string many;  // 15 addresses, 62 octets of option
    for (int i = 0; i < 15; i++)
        many += (i ? " 10.1.0." : "10.1.0.") + std::to_string(i + 1);
    const std::string long_text(300, 'r');
    struct row {
        const char *what;
        std::string fields;
        std::vector<std::uint8_t> wanted;
        std::size_t limit;
        bool http;
        bool reported;  // something is left out
    } rows[] = {
        {"every kind", "sm=255.255.255.0:gw=10.0.0.1 10.0.0.2:bs=12:to=3600:sw=10.0.0.3:"
                       "rp=/root:df=/dump:ds=10.0.0.4:dn=example.test:ns=10.0.0.5:rl=10.0.0.6:"
                       "ts=10.0.0.7:lp=10.0.0.8:hn:cs=10.0.0.9:lg=10.0.0.10:"
                       "T150=0a0b:T51=00000001:T200=\"text\":",
         {}, dhcp_reply_max, false, false},
        {"asked for, and the HTTP class",
         "sm=255.255.255.0:dn=example.test:ds=10.0.0.4:T66=\"tftp\":", {66, 6, 60},
         dhcp_reply_max, true, false},
        {"the extension file stands for the rest", "sm=255.255.255.0:ef=/ext:dn=example.test:",
         {}, dhcp_reply_max, false, false},
        {"long texts", "rp=/" + long_text + ":df=/" + long_text + ":dn=example.test:", {},
         dhcp_reply_max, false, false},
        {"overloaded into file and sname, and left out",
         "ds=" + many + ":ns=" + many + ":lg=" + many + ":ts=" + many + ":cs=" + many +
             ":lp=" + many + ":rl=" + many + ":gw=" + many + ":dn=example.test:",
         {15}, dhcp_reply_min, false, true},
    };
    seam_hooks hooks;
    // Static so that the hook's lambda, which captures nothing, can reach it.
    static std::vector<std::string> reports;
    report_hook = [](int level, report_kind, const char *text) {
        reports.push_back(std::to_string(level) + " " + text);
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        load(".e:ha=0a0b0c0d0e0f:ip=10.0.0.20:" + r.fields + "\n");
        const host_entry *entry = named(".e");
        ASSERT_NE(entry, nullptr);
        dhcp_request q{};
        q.type = DHCPDISCOVER;
        q.reply_limit = r.limit;
        q.wanted_count = r.wanted.size();
        std::copy(r.wanted.begin(), r.wanted.end(), q.wanted);

        // The encoder's run, with the HTTP class where the magic was.
        reports.clear();
        // Larger than the 1536 octets of any reply, so the encoder leaves nothing out for lack of
        // space and any omission comes from the writer. The zeros behind the run read as pads.
        std::vector<std::uint8_t> run(2048, 0);
        // The encoder begins with four octets of magic, and the HTTP class option takes 12.
        // Starting the encoder at 8 puts the magic at 8 to 11, where the class option covers it,
        // and the entry's options follow without a gap at 12. Without the class, the run simply
        // starts behind the magic, at 4.
        const std::size_t lead = r.http ? 8 : 0;
        write_rfc1048_area(run.data() + lead, run.size() - lead, entry, 4096);
        std::size_t from = 4;
        if (r.http) {
            const std::uint8_t http[] = {60, 10, 'H', 'T', 'T', 'P', 'C', 'l', 'i', 'e', 'n', 't'};
            std::copy(std::begin(http), std::end(http), run.begin());
            from = 0;
        }
        // Both buffers start with the same filler and are compared over their full 1536 octets. A
        // stray write behind the reply or in a header field by one of the two ways would show up,
        // not just a difference in the options.
        std::vector<std::uint8_t> expected(1536, 0xA5);
        std::memcpy(expected.data(), "\1\1\6\0", 4);
        std::size_t expected_length =
            write_dhcp_options(expected.data(), q, DHCPOFFER, inet_addr("192.0.2.1"),
                               {run.data() + from, run.size() - from}, entry);
        // Copied here because the list is cleared for the second way. The two ways must agree in
        // what they report and in which order, not only in the octets they write.
        std::vector<std::string> expected_reports = reports;

        reports.clear();
        std::vector<std::uint8_t> written(1536, 0xA5);
        std::memcpy(written.data(), "\1\1\6\0", 4);
        std::size_t length = write_dhcp_entry_options(written.data(), q, DHCPOFFER,
                                                      inet_addr("192.0.2.1"), entry, 4096, r.http);
        EXPECT_EQ(length, expected_length);
        EXPECT_EQ(written, expected);
        EXPECT_EQ(reports, expected_reports);
        EXPECT_EQ(!reports.empty(), r.reported);
    }
    // The entries loaded here are in the global database and would otherwise be found by tests
    // that run later.
    clear_database();
}

} // namespace

// A DHCPDECLINE is taken only as the declining client's own would come; a
// forged one would deny a listed client its address.
struct forged_decline : testing::Test {
    seam_hooks hooks;
    const std::uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    const in_addr_t address = inet_addr("192.0.2.50");
    const in_addr_t server = inet_addr("192.0.2.1");
    static constexpr unsigned facing = 2;  // the interface on 192.0.2.0/24

    static int two_interfaces(std::vector<interface_record> &records)
    {
        records.clear();
        for (auto [index, at] : {std::pair{facing, "192.0.2.1"}, std::pair{3u, "198.51.100.1"}}) {
            interface_record record{};
            std::snprintf(record.name, sizeof record.name, "veth%u", index);
            record.index = index;
            record.address = inet_addr(at);
            record.netmask = inet_addr("255.255.255.0");
            records.push_back(record);
        }
        return 0;
    }
    void SetUp() override
    {
        record_replies();
        observe_system_log();
        // Drops a list read earlier, so that the next lookup goes through the hook set below.
        // TearDown() does the same to keep these made-up interfaces from later tests.
        forget_interface_list();
        interface_query_hook = two_interfaces;
        // The server's own address, which a client has to name as server identifier for its
        // DECLINE to be meant for this server.
        my_addr = server;
        load("vm:ha=525400123456:ip=192.0.2.50:sm=255.255.255.0:\n");
        clear_declines();
    }
    void TearDown() override
    {
        clear_declines();
        forget_interface_list();
        debug_level = 0;
    }
};

TEST_F(forged_decline, OnlyTheAcknowledgedClientsOwnWayIsTaken)
{
    struct row {
        const char *what;
        bool acknowledged;  // the client's REQUEST was acknowledged before
        in_addr_t server_id;
        unsigned ifindex;
        in_addr_t giaddr;
        in_addr_t requested;
        bool taken;
        // Another server's DECLINE is no forgery: it is left alone, uncounted.
        served outcome = served::noticed;
    };
    const in_addr_t relay = inet_addr("192.0.2.254");
    // The first two rows are the accepted ways, direct and relayed, and each refused row departs
    // from one of them in a single point. A row that fails therefore names the one check that went
    // wrong.
    const row rows[] = {
        {"the client's own", true, server, facing, 0, address, true},
        {"relayed from its subnet", true, server, 0, relay, address, true},
        {"without a server identifier", true, 0, facing, 0, address, false},
        {"with another server's identifier", true, inet_addr("203.0.113.9"), facing, 0, address,
         false, served::ignored},
        {"without an acknowledgement before", false, server, facing, 0, address, false},
        {"from another segment", true, server, 3, 0, address, false},
        {"by an interface not known", true, server, 0, 0, address, false},
        {"relayed from another subnet", true, server, 0, inet_addr("198.51.100.7"), address,
         false},
    };
    for (const row &r : rows) {
        // The rows must not affect one another: an address declined in one would be withheld in
        // the next, and the row without an acknowledgement counts on none being left from the row
        // before it.
        clear_declines();
        if (r.acknowledged) {
            ASSERT_EQ(serve_dhcp({DHCPREQUEST, mac, address, server, r.ifindex, r.giaddr}),
                      served::ack)
                << r.what;
        }
        // The counter runs on through all rows, so only its growth during this one message is
        // compared.
        const std::uint64_t refused = counts.declines_refused;
        // Drops what the acknowledgement logged, so that the search below sees the DECLINE's lines
        // alone.
        logged_lines.clear();
        EXPECT_EQ(serve_dhcp({DHCPDECLINE, mac, r.requested, r.server_id, r.ifindex, r.giaddr}),
                  r.outcome)
            << r.what;
        // A DECLINE with another server's identifier is neither taken nor counted as refused, as
        // it was properly meant for someone else.
        const bool counted = !r.taken && r.outcome == served::noticed;
        EXPECT_EQ(counts.declines_refused - refused, counted ? 1u : 0u) << r.what;
        const bool warned = std::any_of(logged_lines.begin(), logged_lines.end(), [](auto &l) {
            return l.text.find("in use by another host") != std::string::npos;
        });
        EXPECT_EQ(warned, r.taken) << r.what;
        // Shows the effect and not just the verdict: after a DECLINE that was taken, the client's
        // DISCOVER stays unanswered, and after a refused one the address is offered as before.
        EXPECT_EQ(serve_dhcp({DHCPDISCOVER, mac, 0, 0, facing}),
                  r.taken ? served::ignored : served::offer)
            << r.what;
    }
}

TEST_F(forged_decline, OneAcknowledgementTakesOneDeclineWithinTheWindow)
{
    const std::uint8_t other[16] = {0x52, 0x54, 0x00, 0x65, 0x43, 0x21};
    // The mac member has six octets here, so it is copied into a zero-filled array of the full 16
    // before it is passed on.
    std::uint8_t own[16] = {};
    std::memcpy(own, mac, sizeof mac);
    note_acknowledged(1, own, address, 1000);
    // These two attempts fail and must not use up the acknowledgement, because the right client's
    // attempt for the right address still has to succeed after them.
    EXPECT_FALSE(take_acknowledged(1, other, address, 1001)) << "another client";
    EXPECT_FALSE(take_acknowledged(1, own, inet_addr("192.0.2.51"), 1001)) << "another address";
    EXPECT_TRUE(take_acknowledged(1, own, address, 1000 + decline_after_ack_seconds - 1));
    // The time is well inside the window, so only the earlier success can make this fail: one
    // acknowledgement covers one DECLINE, and repeating the message gains nothing.
    EXPECT_FALSE(take_acknowledged(1, own, address, 1001)) << "used up";
    note_acknowledged(1, own, address, 1000);
    // A fresh acknowledgement, tried at the exact end of the window, is too late; one second
    // earlier was accepted above.
    EXPECT_FALSE(take_acknowledged(1, own, address, 1000 + decline_after_ack_seconds));
}

TEST_F(forged_decline, ARefusedDeclineIsReportedAtDebugLevelTwo)
{
    // With the acknowledgement in place, the missing server identifier is the only thing wrong
    // with the DECLINE below, so the reason in the report is certain to be that one.
    ASSERT_EQ(serve_dhcp({DHCPREQUEST, mac, address, server, facing}), served::ack);
    debug_level = 2;
    log_report_stderr(1);
    testing::internal::CaptureStderr();
    serve_dhcp({DHCPDECLINE, mac, address, 0, facing});
    const std::string reports = testing::internal::GetCapturedStderr();
    // The hardware address has dots between its octets in this report, unlike the colons that
    // dhcp_hw_text() puts there.
    EXPECT_NE(reports.find("ignoring DHCPDECLINE 192.0.2.50 from 52.54.00.12.34.56: no server "
                           "identifier of this server"),
              std::string::npos)
        << reports;
}
