// Hosts by the relay agent's port: option 82's ids read from a request,
// ci= and ri= read from the file, and requests served by port.
#include "counters.h"
#include "dhcp.h"
#include "fixtures.h"
#include "readfile.h"
#include "report.h"
#include "request.h"
#include "rfc1048.h"
#include "serve.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using octets = std::vector<std::uint8_t>;

// Takes the characters without a terminating zero, since an id's length is carried separately.
octets text_octets(const std::string &text)
{
    return octets(text.begin(), text.end());
}

// A sub-option: code, length, value.
octets sub(std::uint8_t code, const octets &value)
{
    // The length is one octet, so a value may have at most 255 octets; a longer one would wrap.
    // sub(1, {7}) gives 1, 1, 7.
    octets out(2 + value.size());
    out[0] = code;
    out[1] = static_cast<std::uint8_t>(value.size());
    std::copy(value.begin(), value.end(), out.begin() + 2);
    return out;
}

// The left side is taken by value and extended, so joining sub-options leaves the originals
// unchanged and they can be reused in other rows.
octets operator+(octets a, const octets &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The longest id a sub-option can carry. As 7 is odd, i * 7 + 1 gives 255 different octets modulo
// 256, so one that is lost or moved shows up. Index 73 gives 512, which is octet 0, and would end
// the id early if it were handled as a C string. It must stay above the rack text, which uses it
// while the globals are initialised in order.
const octets long_id = [] {
    octets id(255);
    for (std::size_t i = 0; i < id.size(); i++)
        id[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return id;
}();

std::string hex_of(const octets &id)
{
    std::string text;
    // Room for a dot, two hex digits and the terminating zero. The first octet is written without
    // a dot, so {1, 2} becomes "01.02".
    char octet[4];
    for (std::size_t i = 0; i < id.size(); i++) {
        std::snprintf(octet, sizeof octet, i ? ".%02X" : "%02X", id[i]);
        text += octet;
    }
    return text;
}

TEST(RelayPort, IdsAreReadExactlyInAnyOrderAndAMalformedValueNamesNone)
{
    struct row {
        const char *what;
        octets info;
        bool circuit, remote;
        octets circuit_id, remote_id;
    } rows[] = {
        {"circuit only", sub(1, text_octets("portA")), true, false, text_octets("portA"), {}},
        {"remote only", sub(2, {0, 0x1a, 0x2b}), false, true, {}, {0, 0x1a, 0x2b}},
        {"both", sub(1, {7}) + sub(2, {8, 9}), true, true, {7}, {8, 9}},
        {"remote first", sub(2, {8, 9}) + sub(1, {7}), true, true, {7}, {8, 9}},
        {"other sub-options around them", sub(5, {10, 0, 0, 1}) + sub(1, {7}) + sub(9, {}),
         true, false, {7}, {}},
        {"length 0", sub(1, {}), true, false, {}, {}},
        {"length 1", sub(2, {0}), false, true, {}, {0}},
        {"length 255", sub(1, long_id), true, false, long_id, {}},
        {"none of the two", sub(5, {10, 0, 0, 1}), false, false, {}, {}},
        {"empty", {}, false, false, {}, {}},
        {"a length past the end", octets{1, 6} + text_octets("portA"), false, false, {}, {}},
        {"a code without a length", sub(1, {7}) + octets{2}, false, false, {}, {}},
        {"a later sub-option cut short", sub(1, {7}) + octets{9, 3, 0}, false, false, {}, {}},
        {"the circuit twice", sub(1, {7}) + sub(1, {7}), false, false, {}, {}},
    };
    for (const row &r : rows) {
        // One bad sub-option voids the whole value: a good circuit id before a truncated
        // sub-option is dropped too. has_info stays true, so a malformed option 82 can still be
        // told from none at all.
        const relay_port port = read_relay_port(r.info.data(), r.info.size());
        EXPECT_TRUE(port.has_info) << r.what;
        // Presence is checked apart from the octets, because an id of length 0 is present and yet
        // compares equal to an absent one.
        EXPECT_EQ(port.circuit.present, r.circuit) << r.what;
        EXPECT_EQ(port.remote.present, r.remote) << r.what;
        EXPECT_EQ(octets(port.circuit.octets, port.circuit.octets + port.circuit.length),
                  r.circuit_id)
            << r.what;
        EXPECT_EQ(octets(port.remote.octets, port.remote.octets + port.remote.length),
                  r.remote_id)
            << r.what;
    }
}

TEST(RelayPort, IdsAreWrittenAsTheFileWritesThem)
{
    // An id is written as quoted text where the reader would give the same octets back, and as
    // dotted hex otherwise. A quote, a trailing blank or an unprintable octet forces hex.
    struct row {
        octets circuit;
        bool remote;
        const char *text;
    } rows[] = {
        {text_octets("portA"), false, "ci=\"portA\""},
        {text_octets("Gi0/1 a:b"), true, "ci=\"Gi0/1 a:b\":ri=01.02"},
        {{}, false, "ci=\"\""},
        {{'a', ' '}, false, "ci=61.20"},  // the reader drops a blank at a text's end
        {{'"'}, false, "ci=22"},
        {{0, 0xff}, false, "ci=00.FF"},
    };
    for (const row &r : rows) {
        const octets remote{1, 2};
        static const std::uint8_t nothing = 0;  // an empty id is present all the same
        // A null pointer means that the id is absent. data() of an empty vector may be null, so an
        // empty circuit id points at a real octet instead. The remote length is passed even with a
        // null pointer and must then have no effect.
        EXPECT_STREQ(port_fields_text(r.circuit.empty() ? &nothing : r.circuit.data(),
                                      r.circuit.size(),
                                      r.remote ? remote.data() : nullptr, remote.size()),
                     r.text);
    }
    EXPECT_STREQ(port_fields_text(nullptr, 0, nullptr, 0), "none");
}

std::vector<std::string> reports_seen;

// Serves whole requests against a small database. A test loads entries with load(), then calls
// serve() with a request_form, which builds the message in buffer, sends it through make_request
// and serve_request, and reads the answer from the recorded replies. The database, counters and
// reports are global, so SetUp and TearDown reset them around each test.
class Ports : public testing::Test {
protected:
    seam_hooks hooks;
    // The message pointer below views these same bytes as a bootp_msg, hence the alignment. Header
    // fields are set through the pointer and options through the buffer.
    alignas(8) std::uint8_t buffer[request_buffer_size];
    bootp_msg *message = reinterpret_cast<bootp_msg *>(buffer);

    void SetUp() override
    {
        reports_seen.clear();
        // The lambda captures nothing and writes to a vector at namespace scope, which is why
        // reports_seen isn't a member and has to be cleared here.
        report_hook = [](int, report_kind, const char *text) { reports_seen.emplace_back(text); };
        record_replies();
        observe_system_log();
        std::strcpy(my_hostname, "server");
        my_addr = inet_addr("10.0.0.1");
        // Zeroed so that a test can compare a counter with an exact number, such as the 6
        // unrelayed requests below.
        counts = {};
    }
    void TearDown() override { clear_database(); }

    // The defaults make a relayed BOOTP request: a relay address, source port 67 and an option 82.
    // The tests use designated initializers, which must follow the order of declaration, so moving
    // a member here breaks the rows that name it.
    struct request_form {
        std::uint8_t type = 0;  // 0: BOOTP
        octets mac{0x08, 0x00, 0x20, 0x12, 0x34, 0x56};
        octets info{};  // option 82's value
        // Separate from info because an empty info still sends an option 82, with length 0. Set it
        // to false to leave the option out.
        bool with_info = true;
        in_addr_t giaddr = inet_addr("10.0.1.1");
        std::uint16_t from_port = 67;
        in_addr_t ciaddr = 0;
        in_addr_t requested = 0;
    };

    // Served as it arrives; the reply's type (0 for BOOTP or none) and
    // yiaddr, or none.
    struct outcome {
        bool replied;
        std::uint8_t type;
        std::string yiaddr;
    };
    outcome serve(const request_form &f)
    {
        // Clears what the previous request left, since a shorter option list would otherwise be
        // followed by old bytes.
        std::memset(buffer, 0, sizeof buffer);
        message->op = BOOTREQUEST;
        message->htype = 1;
        message->hlen = 6;
        message->xid = 0x01020304;
        message->giaddr = f.giaddr;
        message->ciaddr = f.ciaddr;
        std::memcpy(message->chaddr, f.mac.data(), f.mac.size());
        octets area{99, 130, 83, 99};
        // Without option 53 the request is plain BOOTP, so type 0 adds nothing.
        if (f.type)
            area = area + octets{53, 1, f.type};
        if (f.requested) {
            area = area + octets{50, 4};
            area.resize(area.size() + 4);
            // The address is already in network byte order, so its four bytes are copied as they
            // are into the space just added.
            std::memcpy(area.data() + area.size() - 4, &f.requested, 4);
        }
        // A value longer than one option holds goes in several (RFC 3396).
        for (std::size_t at = 0; f.with_info && (at < f.info.size() || at == 0);) {
            // Takes up to 255 octets at a time. The 255-octet id makes a value of 257 octets with
            // its code and length, which goes out as two options of 255 and 2.
            const std::size_t n = std::min<std::size_t>(f.info.size() - at, 255);
            area = area + octets{82, static_cast<std::uint8_t>(n)} +
                   octets(f.info.begin() + static_cast<long>(at),
                          f.info.begin() + static_cast<long>(at + n));
            at += n;
            // An empty value leaves at on 0, which the loop condition lets through, so this break
            // is what ends the loop after one empty option.
            if (!n)
                break;
        }
        area.push_back(255);
        // At least a full BOOTP message, and longer when the options need it. The total has to fit
        // in request_buffer_size, as the copy below doesn't check it.
        std::size_t length = std::max(bootp_msg_size, vend_offset + area.size());
        std::memcpy(buffer + vend_offset, area.data(), area.size());
        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        sender.sin_port = htons(f.from_port);
        // A relayed request comes from the relay's own address, any other from a client address.
        sender.sin_addr.s_addr = f.giaddr ? f.giaddr : inet_addr("10.0.0.9");
        checked_request request;
        EXPECT_EQ(make_request(buffer, length, sender, 0, &request), 0);
        // Emptied just before serving, so that whatever is in sent afterwards answers this request
        // and an empty list means no reply.
        sent.clear();
        serve_request(request);
        if (sent.empty())
            return {false, 0, ""};
        const auto *reply = reinterpret_cast<const bootp_msg *>(sent.back().data.data());
        std::uint8_t type = 0;
        // Skips the four magic octets and walks the options after them. A BOOTP reply has no
        // message type, so type stays 0.
        for_each_option({sent.back().data.data() + vend_offset + 4,
                         sent.back().data.size() - vend_offset - 4},
                        [&](std::uint8_t tag, std::span<const std::uint8_t> value) {
                            if (tag == tag_message_type && value.size() == 1)
                                type = value[0];
                        });
        in_addr a{reply->yiaddr};
        // inet_ntoa returns a static buffer that its next call overwrites; the outcome keeps a
        // copy in its string.
        return {true, type, inet_ntoa(a)};
    }
};

// An entry of each kind, and a host by hardware address whose MAC every
// request below carries unless it says otherwise.
const std::string rack =
    ".rack:sm=255.255.255.0:\n"
    "by-hw:tc=.rack:ha=080020123456:ip=10.0.1.5:\n"
    "circuit:tc=.rack:ci=\"portA\":ip=10.0.1.50:\n"
    "remote:tc=.rack:ri=\"sw1\":ip=10.0.1.51:\n"
    "both:tc=.rack:ci=\"p2\":ri=\"sw1\":ip=10.0.1.52:\n"
    "empty:tc=.rack:ci=\"\":ip=10.0.1.53:\n"
    "one:tc=.rack:ci=00:ip=10.0.1.54:\n"
    "long:tc=.rack:ci=" + hex_of(long_id) + ":ip=10.0.1.55:\n";

TEST_F(Ports, ARelayedRequestIsThePortsClientWhateverItsHardwareAddress)
{
    ASSERT_EQ(load(rack), "");
    // No entry in the rack has this hardware address, so a reply to it must have come from the
    // port.
    const octets stranger{0x02, 0, 0, 0, 0, 0x99};
    struct row {
        const char *what;
        request_form form;
        const char *yiaddr;  // nullptr: no reply
    } rows[] = {
        {"circuit only", {.info = sub(1, text_octets("portA"))}, "10.0.1.50"},
        {"remote only", {.info = sub(2, text_octets("sw1"))}, "10.0.1.51"},
        {"both", {.info = sub(1, text_octets("p2")) + sub(2, text_octets("sw1"))}, "10.0.1.52"},
        {"both, remote first", {.info = sub(2, text_octets("sw1")) + sub(1, text_octets("p2"))},
         "10.0.1.52"},
        // No entry has both: the circuit alone comes before the remote alone.
        {"circuit and another remote",
         {.info = sub(1, text_octets("portA")) + sub(2, text_octets("sw9"))}, "10.0.1.50"},
        {"another circuit and the remote",
         {.info = sub(1, text_octets("p9")) + sub(2, text_octets("sw1"))}, "10.0.1.51"},
        {"an entry with both ids needs both", {.info = sub(1, text_octets("p2"))}, "10.0.1.5"},
        {"length 0", {.info = sub(1, {})}, "10.0.1.53"},
        {"length 1", {.info = sub(1, {0})}, "10.0.1.54"},
        {"length 255", {.info = sub(1, long_id)}, "10.0.1.55"},
        {"length 254 of the 255", {.info = sub(1, octets(long_id.begin(), long_id.end() - 1))},
         "10.0.1.5"},
        {"a stranger on a port", {.mac = stranger, .info = sub(1, text_octets("portA"))},
         "10.0.1.50"},
        {"a stranger on no known port", {.mac = stranger, .info = sub(1, text_octets("x"))},
         nullptr},
        // Treated as if it had no option 82: the hardware address answers.
        {"from the client itself", {.info = sub(1, text_octets("portA")), .giaddr = 0},
         "10.0.1.5"},
        {"with a relay address, from the client port",
         {.info = sub(1, text_octets("portA")), .from_port = 68}, "10.0.1.5"},
        {"a stranger from itself",
         {.mac = stranger, .info = sub(1, text_octets("portA")), .giaddr = 0}, nullptr},
        {"malformed", {.info = octets{1, 9} + text_octets("portA")}, "10.0.1.5"},
        {"no option 82", {.with_info = false}, "10.0.1.5"},
    };
    for (const row &r : rows) {
        // Each row runs as BOOTP and as DHCPDISCOVER, since the choice of host must not depend on
        // the protocol.
        for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{DHCPDISCOVER}}) {
            request_form form = r.form;
            form.type = type;
            const outcome got = serve(form);
            EXPECT_EQ(got.replied, r.yiaddr != nullptr) << r.what << " type " << int(type);
            // Rows that expect no reply have a null yiaddr, which must not reach the string
            // comparison.
            if (r.yiaddr && got.replied) {
                EXPECT_EQ(got.yiaddr, r.yiaddr) << r.what << " type " << int(type);
                EXPECT_EQ(got.type, type ? DHCPOFFER : 0) << r.what;
            }
        }
    }
    // Each unrelayed request with option 82 is counted, twice over for
    // the three rows (BOOTP and DHCP), and nothing faulted.
    EXPECT_EQ(counts.unrelayed_port, 6u);
}

TEST_F(Ports, AnAddressIsAcknowledgedOnItsPortAndRefusedFromAnother)
{
    ASSERT_EQ(load(".rack:sm=255.255.255.0:\n"
                   "a:tc=.rack:ci=\"portA\":ip=10.0.1.50:\n"
                   "b:tc=.rack:ci=\"portB\":ip=10.0.2.50:\n"
                   "hw:tc=.rack:ha=020000000077:ci=\"portC\":ip=10.0.3.50:\n"),
              "");
    const in_addr_t a = inet_addr("10.0.1.50"), b = inet_addr("10.0.2.50");
    const in_addr_t relay_a = inet_addr("10.0.1.1"), relay_b = inet_addr("10.0.2.1");
    const octets port_a = sub(1, text_octets("portA")), port_b = sub(1, text_octets("portB"));
    // No entry is bound to portX, so it shows what a port unknown to the file does to an address
    // or a hardware address that is known.
    const octets port_c = sub(1, text_octets("portC")), port_x = sub(1, text_octets("portX"));
    const octets bound_mac{0x02, 0, 0, 0, 0, 0x77};
    struct row {
        const char *what;
        request_form form;
        std::uint8_t type;  // of the reply, 0: none
        const char *yiaddr;
    } rows[] = {
        {"init-reboot on its port",
         {.type = DHCPREQUEST, .info = port_a, .giaddr = relay_a, .requested = a}, DHCPACK,
         "10.0.1.50"},
        {"init-reboot from another port",
         {.type = DHCPREQUEST, .info = port_b, .giaddr = relay_b, .requested = a}, DHCPNAK,
         "0.0.0.0"},
        {"renewal through the relay on its port",
         {.type = DHCPREQUEST, .info = port_a, .giaddr = relay_a, .ciaddr = a}, DHCPACK,
         "10.0.1.50"},
        {"renewal through the relay from another port",
         {.type = DHCPREQUEST, .info = port_b, .giaddr = relay_b, .ciaddr = a}, DHCPNAK,
         "0.0.0.0"},
        {"renewal from a port no entry is bound to",
         {.type = DHCPREQUEST, .info = port_x, .giaddr = relay_b, .ciaddr = a}, DHCPNAK,
         "0.0.0.0"},
        // Sent to the server itself, a renewal shows no port; the address
        // is the client's own.
        {"renewal by unicast",
         {.type = DHCPREQUEST, .with_info = false, .giaddr = 0, .ciaddr = a}, DHCPACK,
         "10.0.1.50"},
        {"the client moved: the new port's address",
         {.type = DHCPDISCOVER, .info = port_b, .giaddr = relay_b}, DHCPOFFER, "10.0.2.50"},
        {"its old address asked for on the new port",
         {.type = DHCPDISCOVER, .info = port_b, .giaddr = relay_b, .requested = a}, DHCPOFFER,
         "10.0.2.50"},
        {"selecting the new port's address",
         {.type = DHCPREQUEST, .info = port_b, .giaddr = relay_b, .requested = b}, DHCPACK,
         "10.0.2.50"},
        // An entry with a hardware address too answers that address only on
        // its port, but shows no port to a request that names none.
        {"bound entry's MAC on its port",
         {.type = DHCPDISCOVER, .mac = bound_mac, .info = port_c}, DHCPOFFER, "10.0.3.50"},
        {"bound entry's MAC on another port",
         {.type = DHCPDISCOVER, .mac = bound_mac, .info = port_x}, 0, nullptr},
        {"bound entry's MAC with no option 82",
         {.type = DHCPDISCOVER, .mac = bound_mac, .with_info = false}, DHCPOFFER, "10.0.3.50"},
    };
    for (const row &r : rows) {
        const outcome got = serve(r.form);
        // Each row is a DHCP request, so a type of 0 here means that nothing was sent. A refusal
        // is a reply of its own: DHCPNAK with yiaddr 0.0.0.0.
        EXPECT_EQ(got.type, r.type) << r.what;
        if (r.yiaddr) {
            EXPECT_EQ(got.yiaddr, r.yiaddr) << r.what;
        }
    }
}

TEST_F(Ports, OneRelaysPortNamesAgainOnAnotherRelayAreToldApartBySubnet)
{
    // dhcrelay -a names the interface: two relays both say "eth1".
    ASSERT_EQ(load("a:ci=\"eth1\":ip=10.0.1.50:sm=255.255.255.0:\n"
                   "b:ci=\"eth1\":ip=10.0.2.50:sm=255.255.255.0:\n"
                   "c:ci=\"eth1\":ip=10.0.2.60:sm=255.255.255.0:\n"),
              "");
    ASSERT_EQ(reports_seen.size(), 1u);
    EXPECT_EQ(reports_seen[0], "duplicate port: ci=\"eth1\"");
    const octets eth1 = sub(1, text_octets("eth1"));
    EXPECT_EQ(serve({.info = eth1, .giaddr = inet_addr("10.0.1.1")}).yiaddr, "10.0.1.50");
    EXPECT_EQ(serve({.info = eth1, .giaddr = inet_addr("10.0.2.1")}).yiaddr, "10.0.2.50");
    // A relay on no entry's subnet gets the last entry stored.
    EXPECT_EQ(serve({.info = eth1, .giaddr = inet_addr("10.0.9.1")}).yiaddr, "10.0.2.50");
}

TEST_F(Ports, IdsAreReadAsTextOrOctetsAndInheritedThroughTc)
{
    // An id is either quoted text or hex with an even number of digits, with or without dots or a
    // leading 0x, and up to 255 octets. Bare text such as portA, a single digit, or the name
    // without "=" loses the entry.
    struct row {
        std::string field;
        bool accepted;
        octets id;
    } rows[] = {
        {"ci=\"portA\"", true, text_octets("portA")},
        {"ci=\"a:b\"", true, text_octets("a:b")},
        {"ci=70.6F", true, {0x70, 0x6f}},
        {"ci=706f", true, {0x70, 0x6f}},
        {"ci=0x706f", true, {0x70, 0x6f}},
        {"ci=", true, {}},
        {"ci=\"\"", true, {}},
        {"ci=" + hex_of(long_id), true, long_id},
        {"ci=" + hex_of(long_id) + ".00", false, {}},
        {"ci=\"" + std::string(255, 'x') + "\"", true, octets(255, 'x')},
        {"ci=\"" + std::string(256, 'x') + "\"", false, {}},
        {"ci=portA", false, {}},
        {"ci=7", false, {}},
        {"ci", false, {}},
    };
    for (const row &r : rows) {
        const std::string err = load("h:" + r.field + ":ip=10.0.0.5:\n");
        host_entry *h = named("h");
        // Refused rows follow accepted ones that used the same name, so a null here also shows
        // that the earlier h is gone after the new load.
        EXPECT_EQ(h != nullptr, r.accepted) << r.field << err;
        if (!h || !r.accepted)
            continue;
        const port_id_view id = entry_port_id(h, F_circuit_id);
        // Holds for "ci=" too: an empty id is a value that was set, not a missing field.
        ASSERT_TRUE(id.present) << r.field;
        EXPECT_EQ(octets(id.octets, id.octets + id.length), r.id) << r.field;
    }

    // The switch's remote id from the template, each port's own circuit; a
    // removal takes an inherited one away.
    reports_seen.clear();
    ASSERT_EQ(load(".sw:ri=\"sw1\":sm=255.255.255.0:\n"
                   "s1:tc=.sw:ci=\"1\":ip=10.0.1.11:\n"
                   "s2:tc=.sw:ci=\"2\":ip=10.0.1.12:\n"
                   "lone:tc=.sw:ri@:ci=\"1\":ip=10.0.1.13:\n"),
              "");
    // s1 and lone both have the circuit "1", yet no duplicate is reported: s1 also has the
    // inherited remote id, and lone gave it up with ri@.
    EXPECT_EQ(reports_seen, std::vector<std::string>{});
    host_entry *s1 = named("s1"), *s2 = named("s2"), *lone = named("lone");
    ASSERT_TRUE(s1 && s2 && lone);
    EXPECT_EQ(s1->values->remote_id, s2->values->remote_id);
    EXPECT_FALSE(has(lone, F_remote_id));
    const octets sw1 = text_octets("sw1");
    // A view points at octets held elsewhere, so sw1 and one must outlive the lookups below.
    const port_id_view remote{true, sw1.data(), sw1.size()};
    const octets one = text_octets("1");
    const port_id_view circuit{true, one.data(), one.size()};
    const in_addr_t relay = inet_addr("10.0.1.1");
    // With both ids given, the entry that has both is chosen over lone, which matches on the
    // circuit alone.
    EXPECT_EQ(find_by_port(circuit, remote, relay), s1);
    EXPECT_EQ(find_by_port(circuit, no_port_id, relay), lone);
    // s1 and s2 have this remote id but need their circuit as well, and no entry is bound to the
    // remote id alone, so nothing is found.
    EXPECT_EQ(find_by_port(no_port_id, remote, relay), nullptr);
}

}  // namespace
