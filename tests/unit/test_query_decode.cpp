// The reply decoder of the operator tools: bounds on hostile replies, the
// option walk, value formatting and JSON escaping.

#include "decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Length of the fixed fields ahead of the vendor area, and so the shortest reply that decodes: 235
// octets are refused, 236 accepted.
constexpr std::size_t vend_offset = 236;

// A 300-octet BOOTREPLY whose vendor area begins with the given octets; the
// vector has exactly the reply's length, so any read past it is caught by
// the sanitizer build.
std::vector<std::uint8_t> reply_with_vend(std::initializer_list<std::uint8_t> vend,
                                          std::size_t length = 300)
{
    // Octets not given stay zero, which the option walk reads as pads. With the default length the
    // vendor area has 300 - 236 = 64 octets; those that do not fit in a shorter reply are dropped,
    // which is how the tests make cut replies.
    std::vector<std::uint8_t> reply(length, 0);
    reply[0] = 2;
    reply[1] = 1;
    reply[2] = 6;
    std::size_t i = vend_offset;
    for (std::uint8_t octet : vend)
        if (i < length)
            reply[i++] = octet;
    return reply;
}

// Several callers pass a temporary and format the result after it is gone, so decoded_reply has to
// hold its own copy of whatever the formatters read. EXPECT is used because ASSERT cannot return
// from a function with a value.
decoded_reply decode(const std::vector<std::uint8_t> &reply)
{
    decoded_reply out{};
    EXPECT_EQ(decode_reply(reply.data(), reply.size(), &out), 0);
    return out;
}

TEST(QueryDecode, RefusesRepliesWithoutTheFixedFields)
{
    for (std::size_t length : {0u, 1u, 100u, 235u}) {
        // For length 0 the vector still gets one octet, so that data() points at real storage and
        // the refusal comes from the length and not from a null pointer.
        std::vector<std::uint8_t> reply(length ? length : 1, 2);
        decoded_reply out{};
        out.length = 12345;
        EXPECT_EQ(decode_reply(reply.data(), length, &out), -1) << length;
        EXPECT_EQ(out.length, 12345u) << "left alone on failure";
    }
    decoded_reply out{};
    // A null pointer is refused even though the stated length would be enough.
    EXPECT_EQ(decode_reply(nullptr, 300, &out), -1);
}

TEST(QueryDecode, CutVendorAreaIsWalkedOnlyAsFarAsReceived)
{
    // 244 octets: the magic, a subnet mask option that claims 4 octets of
    // which only 2 arrived.
    auto reply = reply_with_vend({99, 130, 83, 99, 1, 4, 255, 255}, 244);
    decoded_reply out = decode(reply);
    EXPECT_EQ(out.vend_length, 8u);
    EXPECT_EQ(out.form, vendor_form::rfc1048);
    ASSERT_EQ(out.option_count, 1u);
    // The stored length is what arrived, not what the option claims. The magic, tag and length
    // octet use 6 of the 8 octets, so 2 are left of the 4 claimed; option_cut keeps the fact that
    // some are missing.
    EXPECT_EQ(out.options[0].length, 2u);
    EXPECT_TRUE(out.option_cut);
    std::string text = format_reply_text(out);
    EXPECT_NE(text.find("cut to 8 octets"), std::string::npos) << text;
    EXPECT_NE(text.find("FF.FF (bad length 2)"), std::string::npos) << text;

    // Only the ZOR magic arrived: the fields read as zero, nothing beyond.
    decoded_reply zor = decode(reply_with_vend({'Z', 'O', 'R', 0}, 240));
    EXPECT_EQ(zor.form, vendor_form::zor);
    EXPECT_EQ(zor.zor.subnet_mask, 0u);
}

TEST(QueryDecode, OptionLengthsPastTheEnd)
{
    struct walk_case {
        const char *what;
        std::vector<std::uint8_t> options;  // behind the magic
        std::size_t count;
        // The length after cutting to the area, which may be smaller than the length octet in the
        // reply.
        std::uint8_t last_length;
        bool cut;
    };
    // 60 octets are what the 64-octet area has left behind the 4 of the magic.
    std::vector<std::uint8_t> tag_last(60, 0);
    tag_last[59] = 3;  // a tag in the area's last octet, no length octet
    std::vector<std::uint8_t> exact(60, 0);
    exact[0] = 128;
    exact[1] = 58;  // fills the area to its last octet
    // How the lengths come about: option 12 claims 200, but 60 - 2 = 58 octets follow its length
    // octet. In the last case the mask takes 6 octets and the next tag and length 2 more, so 60 -
    // 8 = 52 remain. A tag without a length octet still counts as an option, of length 0. An
    // option that ends exactly on the last octet is not cut.
    const walk_case cases[] = {
        {"length far past the end", {12, 200, 'a', 'b'}, 1, 58, true},
        {"tag in the last octet", tag_last, 1, 0, true},
        {"option ending on the last octet", exact, 1, 58, false},
        {"second option cut", {1, 4, 255, 255, 255, 0, 6, 60}, 2, 52, true},
    };
    for (const walk_case &c : cases) {
        std::vector<std::uint8_t> reply = reply_with_vend({99, 130, 83, 99});
        // The options are laid over the zeros behind the magic, so they may not be longer than 60
        // octets.
        std::copy(c.options.begin(), c.options.end(), reply.begin() + vend_offset + 4);
        decoded_reply out = decode(reply);
        ASSERT_EQ(out.option_count, c.count) << c.what;
        EXPECT_EQ(out.options[c.count - 1].length, c.last_length) << c.what;
        EXPECT_EQ(out.option_cut, c.cut) << c.what;
        EXPECT_FALSE(out.end_seen) << c.what;
        // Offsets count from the start of the vendor area with the magic included, which makes 64
        // the end.
        EXPECT_LE(out.options[c.count - 1].offset + out.options[c.count - 1].length, 64) << c.what;
        // Formatting reads the same bounds.
        EXPECT_FALSE(format_reply_text(out).empty());
        EXPECT_FALSE(format_reply_json(out).empty());
    }
}

TEST(QueryDecode, PadAndEndHandling)
{
    // Pads are skipped and counted; the end option stops the walk, so the
    // mask behind it is not an option.
    decoded_reply out = decode(reply_with_vend({99, 130, 83, 99, 0, 0, 2, 4, 0xFF, 0xFF, 0xF1,
                                                0xF0, 0, 255, 1, 4, 10, 0, 0, 1}));
    // Two pads stand before option 2 and one between it and the end option.
    EXPECT_EQ(out.pad_count, 3u);  // the octets behind the end are not walked
    EXPECT_TRUE(out.end_seen);
    ASSERT_EQ(out.option_count, 1u);
    EXPECT_EQ(out.options[0].tag, 2);

    // An area of only pads has no end option and no options.
    decoded_reply pads = decode(reply_with_vend({99, 130, 83, 99}));
    EXPECT_EQ(pads.option_count, 0u);
    EXPECT_FALSE(pads.end_seen);
    // The 64 octets less the magic.
    EXPECT_EQ(pads.pad_count, 60u);
    EXPECT_NE(format_reply_text(pads).find("(no end option)"), std::string::npos);
}

TEST(QueryDecode, OptionValuesByKind)
{
    // The list takes 48 of the 64 octets. Numbers are big-endian: 0x1170 is 4464, and 0xFFFFF1F0
    // read as a signed 32-bit value is -3600.
    decoded_reply out = decode(reply_with_vend({
        99, 130, 83, 99,
        1, 4, 255, 255, 255, 0,            // subnet mask
        3, 8, 10, 0, 0, 1, 10, 0, 0, 2,    // gateways
        13, 2, 0x11, 0x70,                 // boot size 4464
        2, 4, 0xFF, 0xFF, 0xF1, 0xF0,      // time offset -3600
        12, 6, 'a', 'l', 'p', 'h', 'a', 0, // host name with its NUL
        129, 2, 0x01, 0xFF,                // unknown tag
        16, 3, 1, 2, 3,                    // swap server of a bad length
        255,
    }));
    std::string text = format_reply_text(out);
    // A name is padded to 20 columns and followed by one blank, so the spaces in these strings are
    // part of the format. The newline at the end shows that nothing follows the value, such as the
    // NUL sent with the host name.
    for (const char *expected : {"subnet-mask          255.255.255.0\n",
                                 "gateways             10.0.0.1 10.0.0.2\n",
                                 "boot-size            4464\n",
                                 "time-offset          -3600\n",
                                 "host-name            alpha\n",
                                 "T129                 01.FF\n",
                                 "swap-server          01.02.03 (bad length 3)\n",
                                 "  end\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

    std::string json = format_reply_json(out);
    // Numbers stand bare, addresses and hex dumps as strings, and a list of gateways as an array.
    // The host name's length stays 6, the octets received, while its value has lost the NUL. An
    // option of a wrong length is dumped in hex and marked malformed.
    for (const char *expected : {R"({"tag":1,"name":"subnet-mask","length":4,"value":"255.255.255.0"})",
                                 R"("value":["10.0.0.1","10.0.0.2"])",
                                 R"("name":"time-offset","length":4,"value":-3600)",
                                 R"("name":"host-name","length":6,"value":"alpha")",
                                 R"({"tag":129,"name":"T129","length":2,"value":"01.FF"})",
                                 R"("value":"01.02.03","malformed":true)",
                                 R"("end":true,"cut":false)"})
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
}

TEST(QueryDecode, DhcpOptionsByKind)
{
    decoded_reply out = decode(reply_with_vend({
        99, 130, 83, 99,
        53, 1, 5,                          // DHCPACK
        54, 4, 192, 0, 2, 1,               // server identifier
        51, 4, 0xFF, 0xFF, 0xFF, 0xFF,     // lease time, infinite
        58, 4, 0, 0, 0x0E, 0x10,           // renewal time 3600
        52, 1, 3,                          // overload
        55, 3, 1, 3, 6,                    // parameter request list
        57, 2, 0x05, 0xDC,                 // 1500 octets
        56, 3, 'n', 'o', 0,                // message
        61, 3, 1, 0xAB, 0xCD,              // client identifier
        50, 4, 192, 0, 2, 50,              // requested address
        255,
    }));
    // The value of option 53 is also kept apart from the option list, because it decides how far
    // the option walk may go.
    EXPECT_EQ(out.dhcp_type, 5);
    std::string text = format_reply_text(out);
    // The lease time is unsigned, so four octets of 0xFF print as 4294967295, whereas the time
    // offset of the same width is signed. "parameter-request-list" is longer than the 20-column
    // name field and is followed by a single blank.
    for (const char *expected : {"dhcp-message-type    5 (DHCPACK)\n",
                                 "server-identifier    192.0.2.1\n",
                                 "lease-time           4294967295\n",
                                 "renewal-time         3600\n",
                                 "overload             3\n",
                                 "parameter-request-list 1 3 6\n",
                                 "max-message-size     1500\n",
                                 "message              no\n",
                                 "client-identifier    01.AB.CD\n",
                                 "requested-address    192.0.2.50\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    std::string json = format_reply_json(out);
    // The closing brace in these fragments proves that the number is complete and that no
    // "malformed" member follows. The message type is a plain number here; its name appears in the
    // text form.
    for (const char *expected : {R"("name":"dhcp-message-type","length":1,"value":5})",
                                 R"("name":"lease-time","length":4,"value":4294967295})",
                                 R"("name":"parameter-request-list","length":3,"value":[1,3,6]})"})
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
}

TEST(QueryDecode, OnlyDhcpRepliesAreWalkedPastSixtyFourOctets)
{
    // An option straddling the end of the 64-octet area, then one behind it.
    std::vector<std::uint8_t> area = {99, 130, 83, 99};
    // Option 53 with value 2 makes this a DHCP reply; the loop below overwrites its tag for the
    // other case.
    std::vector<std::uint8_t> leading = {53, 1, 2};
    area.insert(area.end(), leading.begin(), leading.end());
    area.push_back(17);
    area.push_back(70);
    // The data of option 17 starts at offset 4 + 3 + 2 = 9 and ends at 79, so it crosses the
    // 64-octet mark.
    area.resize(area.size() + 70, 'r');
    area.insert(area.end(), {12, 2, 'h', 0, 255});
    for (bool dhcp : {true, false}) {
        std::vector<std::uint8_t> reply(400, 0);
        reply[0] = 2;
        std::copy(area.begin(), area.end(), reply.begin() + vend_offset);
        // Changing the tag alone keeps the octets behind it at the same offsets, so the two runs
        // differ in nothing but the DHCP type.
        if (!dhcp)
            reply[vend_offset + 4] = 1;  // option 1 of length 1 instead of 53
        decoded_reply out = decode(reply);
        EXPECT_EQ(out.vend_length, 64u);
        // area_length covers what the message holds behind the fixed fields, 400 - 236 = 164, and
        // is the same in both runs; vend_length stops at 64.
        EXPECT_EQ(out.area_length, 164u);
        if (dhcp) {
            ASSERT_EQ(out.option_count, 3u);
            EXPECT_EQ(out.options[1].length, 70);
            EXPECT_EQ(out.options[2].tag, 12);
            // The offset is that of the data: the magic, option 53 with 3 octets, option 17 with 2
            // + 70, then the tag and length of option 12, which gives 81.
            EXPECT_EQ(out.options[2].offset, 4u + 3 + 72 + 2);
            EXPECT_TRUE(out.end_seen);
        } else {
            ASSERT_EQ(out.option_count, 2u);
            EXPECT_TRUE(out.option_cut);
            // Without a DHCP type the walk stops at 64, so option 17 keeps 64 - 9 = 55 of its 70
            // octets and option 12 is not reached.
            EXPECT_EQ(out.options[1].offset + out.options[1].length, 64);
        }
    }
}

TEST(QueryDecode, ZorFields)
{
    std::vector<std::uint8_t> reply = reply_with_vend({'Z', 'O', 'R', 0});
    std::uint32_t flags = 1;  // the server's host order
    // Copied as a native integer, so that the test expects flags of 1 on a machine of either byte
    // order. The addresses after it are plain octets in network order.
    std::memcpy(&reply[vend_offset + 4], &flags, 4);
    const std::uint8_t fields[] = {255, 255, 255, 0, 10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 0, 3};
    // These 16 octets fill the mask, the gateway and both domain servers, from 8 to 23. The name
    // servers at 24 to 31 stay zero and must still be shown, as 0.0.0.0.
    std::memcpy(&reply[vend_offset + 8], fields, sizeof fields);
    // First octet of the first time server; with the last one set at 35 and the two between them
    // zero it reads 10.0.0.9.
    reply[vend_offset + 32] = 10;
    reply[vend_offset + 35] = 9;
    decoded_reply out = decode(reply);
    ASSERT_EQ(out.form, vendor_form::zor);
    std::string json = format_reply_json(out);
    EXPECT_NE(json.find(R"("zor":{"flags":1,"subnet_mask":"255.255.255.0","gateway":"10.0.0.1",)"
                        R"("domain_servers":["10.0.0.2","10.0.0.3"],"name_servers":["0.0.0.0","0.0.0.0"],)"
                        R"("time_servers":["10.0.0.9","0.0.0.0"]})"),
              std::string::npos)
        << json;
}

TEST(QueryDecode, VendorFormsOtherThanOptions)
{
    // A vendor area of zeros has the form none. Once it holds something that is neither known
    // magic, the form is other and its octets are dumped in hex.
    EXPECT_EQ(decode(reply_with_vend({})).form, vendor_form::none);
    decoded_reply other = decode(reply_with_vend({1, 2, 3, 4}));
    EXPECT_EQ(other.form, vendor_form::other);
    EXPECT_NE(format_reply_json(other).find(R"("vend":"01.02.03.04.00)"), std::string::npos);
}

TEST(QueryDecode, HostileTextIsEscaped)
{
    std::vector<std::uint8_t> reply = reply_with_vend({99, 130, 83, 99, 255});
    const char sname[] = "a\"b\\c\n\x1b[2J\xff";
    // The literal's own NUL is left out; the zero octets already in the field end the name.
    std::memcpy(&reply[44], sname, sizeof sname - 1);
    std::memset(&reply[108], 'f', 128);  // no terminating NUL in the field
    reply[28] = 0xAB;
    reply[2] = 200;  // hlen past chaddr: shown over its 16 octets only
    decoded_reply out = decode(reply);
    // The field is full, so the decoded copy needs room for a terminator of its own behind the 128
    // characters.
    EXPECT_EQ(std::strlen(out.file), 128u);

    std::string json = format_reply_json(out, R"("from":"10.0.0.1")");
    // rfind with position 0 tests for a prefix: the members handed in by the caller come first in
    // the object, ahead of the decoded ones.
    EXPECT_EQ(json.rfind(R"({"from":"10.0.0.1","length":300,)", 0), 0u) << json;
    EXPECT_NE(json.find(R"("sname":"a\"b\\c\u000A\u001B[2J\u00FF")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("chaddr":"AB.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00")"),
              std::string::npos)
        << json;

    std::string text = format_reply_text(out);
    // The text form leaves quotes alone but doubles the backslash. Without that, a name holding
    // the four characters \x0A would look the same as one with a newline.
    EXPECT_NE(text.find("sname   a\"b\\\\c\\x0A\\x1B[2J\\xFF\n"), std::string::npos) << text;
}

TEST(QueryDecode, RandomRepliesNeverReadOutOfBounds)
{
    // The fixed seed gives the same replies on every run, so a failing round can be repeated.
    std::mt19937 random(1048);
    for (int round = 0; round < 3000; round++) {
        // Lengths run from 236, an empty vendor area, to 635, well past the 64-octet limit.
        std::size_t length = 236 + random() % 400;
        std::vector<std::uint8_t> reply(length);
        for (auto &octet : reply)
            octet = static_cast<std::uint8_t>(random());
        // Random octets would hardly ever form the magic, so odd rounds plant it to get the option
        // walk exercised. No more of it is copied than the reply has room for.
        if (round % 2)
            std::memcpy(&reply[vend_offset], "\x63\x82\x53\x63", std::min<std::size_t>(4, length - 236));
        decoded_reply out{};
        ASSERT_EQ(decode_reply(reply.data(), reply.size(), &out), 0);
        ASSERT_LE(out.vend_length, 64u);
        ASSERT_LE(out.area_length, length - 236);
        // Only a DHCP reply's walk goes past the 64-octet area.
        std::size_t walked = out.dhcp_type ? out.area_length : out.vend_length;
        for (std::size_t i = 0; i < out.option_count; i++)
            ASSERT_LE(out.options[i].offset + out.options[i].length, walked);
        // The results are dropped on purpose: the calls are here so that the sanitizer build sees
        // what formatting reads.
        format_reply_text(out);
        format_reply_json(out);
    }
}

TEST(QueryDecode, HardwareAddressForms)
{
    struct hw_case {
        const char *text;
        // The number of octets parsed, or -1 for refused text.
        int count;
    };
    // One-digit groups are accepted between separators, but without separators the digits must
    // pair up, so nine of them are refused. Empty groups and a separator at the end are refused
    // too. 32 digits fill the 16 octets on offer; 34 would need a 17th.
    const hw_case cases[] = {
        {"08:00:20:01:59:C3", 6}, {"08.00.20.01.59.c3", 6}, {"0800200159C3", 6},
        {"0x0800200159c3", 6},    {"8:0:20:1:59:c3", 6},    {"0A", 1},
        {"080020015", -1},        {"08:00:", -1},           {"08::00", -1},
        {"", -1},                 {"zz", -1},               {"08:00:20:01:59:C3:", -1},
        {"00112233445566778899AABBCCDDEEFF", 16},          {"00112233445566778899AABBCCDDEEFF00", -1},
    };
    for (const hw_case &c : cases) {
        std::uint8_t octets[16] = {};
        EXPECT_EQ(parse_hw_address(c.text, octets, sizeof octets), c.count) << c.text;
        // The cases that give six octets spell the same address, so one expected value serves
        // them.
        if (c.count == 6) {
            const std::uint8_t expected[6] = {0x08, 0x00, 0x20, 0x01, 0x59, 0xC3};
            EXPECT_EQ(std::memcmp(octets, expected, 6), 0) << c.text;
        }
    }
}

}  // namespace
