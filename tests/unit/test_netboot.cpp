/*
 * Drives the boot-file rules from both ends. Rule text goes through take_boot_rules into a block,
 * which next_boot_rule walks and choose_boot_rule searches for a client's architecture and class
 * bits. In the other direction, raw BOOTP messages are built byte by byte and passed through
 * make_request, and the boot part of the result is compared with the options that were put in.
 * Blocks made by the reader must be given back with release_bindata. The warnings list and the
 * request buffer are shared between cases, so each use resets them first.
 */
#include "netboot.h"
#include "readfile.h"
#include "request.h"
#include "rfc1048.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Owns a bc= block read from text, as the reader makes it.
struct rules {
    shared_bindata *block = nullptr;
    int result;
    // The reader moves the pointer it is given, so it works on a local cursor and the caller's
    // text stays put. The null third argument means that no warnings are collected here.
    explicit rules(const char *text)
    {
        const char *cursor = text;
        result = take_boot_rules(&cursor, &block, nullptr);
    }
    // Releases the block once per object. Keep a rules object in one place: a copy would hold the
    // same pointer and release it a second time.
    ~rules() { release_bindata(block); }
};

std::vector<std::string> warnings;
// The message is copied into a string, so it can still be compared after the reader has returned.
// The first argument is ignored.
void note_warning(const char *, const char *message)
{
    warnings.emplace_back(message);
}

// The rack's template: iPXE first, so that a firmware PXE stage gets an
// iPXE binary and iPXE itself its script.
constexpr const char rack[] =
    "ipxe=boot.ipxe, bios=undionly.kpxe, efi-x64=ipxe.efi, efi-arm64=grubaa64.efi,"
    " \"http-x64=http://192.168.79.1/ipxe.efi, http-arm64+http=http://192.168.79.1/a64.efi"
    "@192.168.79.2\"";

// A negative arch stands for a request without option 93: has_arch is false and arch is 0. Without
// the flag that client would look the same as one that really sent architecture 0.
boot_client client(int arch, std::uint8_t classes)
{
    boot_client c;
    c.has_arch = arch >= 0;
    c.arch = static_cast<std::uint16_t>(arch < 0 ? 0 : arch);
    c.classes = classes;
    return c;
}

TEST(BootRules, EveryArchitectureAndClassGetsItsFileOrTheFallback)
{
    rules r(rack);
    ASSERT_EQ(r.result, 0);
    // arch -1: the request has no option 93. "" is bf=, the fallback.
    const struct {
        int arch;
        std::uint8_t classes;
        const char *file;
    } cases[] = {
        {0, 0, "undionly.kpxe"},
        {0, class_pxe, "undionly.kpxe"},
        {0, class_ipxe, "boot.ipxe"},
        {0, class_ipxe | class_pxe, "boot.ipxe"},
        {6, 0, ""},  // no rule for UEFI ia32
        {6, class_ipxe, "boot.ipxe"},
        {7, 0, "ipxe.efi"},
        {9, class_pxe, "ipxe.efi"},
        {7, class_ipxe, "boot.ipxe"},
        {9, class_ipxe, "boot.ipxe"},
        {10, 0, ""},
        {11, 0, "grubaa64.efi"},
        {11, class_pxe, "grubaa64.efi"},
        {11, class_ipxe, "boot.ipxe"},
        {16, class_http, "http://192.168.79.1/ipxe.efi"},
        {16, 0, "http://192.168.79.1/ipxe.efi"},
        {19, class_http, "http://192.168.79.1/a64.efi"},
        {19, 0, ""},  // that rule also asks for the HTTPClient vendor class
        {2, 0, ""},
        {63, 0, ""},
        {64, 0, ""},
        {0xffff, class_pxe, ""},
        {-1, 0, ""},
        {-1, class_ipxe, "boot.ipxe"},
        {-1, class_http, ""},
    };
    for (const auto &c : cases) {
        // Made afresh for each case, so that a file or server from the previous match can't pass
        // for this one's.
        boot_rule chosen{};
        bool matched = choose_boot_rule(r.block, client(c.arch, c.classes), &chosen);
        EXPECT_EQ(matched ? std::string(chosen.file) : std::string(), c.file)
            << "arch " << c.arch << " classes " << int(c.classes);
        if (matched) {
            // The last rule in the template is the one with an @server part. The slash matters:
            // "grubaa64.efi" also ends with "a64.efi" but has no server.
            EXPECT_EQ(chosen.has_server, std::string(chosen.file).ends_with("/a64.efi"));
        }
    }
    boot_rule chosen{};
    EXPECT_FALSE(choose_boot_rule(nullptr, client(0, 0), &chosen));
}

TEST(BootRules, SelectorsReadAsWritten)
{
    struct {
        const char *text;
        int result;
        std::size_t count;
    } cases[] = {
        {"bios=a", 0, 1},
        {"BIOS=a,7=b\t11+ipxe=c", 0, 3},  // any case, blanks or commas
        {"\"http=http://h/x\"", 0, 1},   // quoted, so ':' stays in the file
        {"bios=", -1, 0},
        {"=a", -1, 0},
        {"bios", -1, 0},
        {"", -1, 0},
        {" , ", -1, 0},
    };
    for (const auto &c : cases) {
        rules r(c.text);
        EXPECT_EQ(r.result, c.result) << c.text;
        // The offset is the walk's whole state: it starts at 0 and next_boot_rule moves it on
        // until no rule is left. A refused text must give a count of 0, so its block is walked as
        // well.
        std::size_t count = 0, offset = 0;
        boot_rule rule;
        while (next_boot_rule(r.block, &offset, &rule))
            count++;
        EXPECT_EQ(count, c.count) << c.text;
    }
    // The value ends at the field's ':' and the cursor stays on it.
    const char *text = "efi-x64=x.efi@10.0.0.9:bf=y";
    shared_bindata *block = nullptr;
    ASSERT_EQ(take_boot_rules(&text, &block, nullptr), 0);
    EXPECT_STREQ(text, ":bf=y");
    boot_rule rule;
    std::size_t offset = 0;
    ASSERT_TRUE(next_boot_rule(block, &offset, &rule));
    EXPECT_EQ(rule.file, "x.efi");
    EXPECT_TRUE(rule.has_server);
    // The server is kept in network byte order, the form inet_addr returns, so no conversion is
    // made on either side.
    EXPECT_EQ(rule.server, inet_addr("10.0.0.9"));
    release_bindata(block);
    // Too many rules, and a file longer than the file field, are refused.
    std::string many;
    // The <= makes max_boot_rules + 1 rules, the smallest number that must be refused.
    for (std::size_t i = 0; i <= max_boot_rules; i++)
        many += "bios=f" + std::to_string(i) + " ";
    EXPECT_EQ(rules(many.c_str()).result, -1);
    EXPECT_EQ(rules(("bios=" + std::string(boot_file_max + 1, 'f')).c_str()).result, -1);
    // The limit is inclusive: a name of exactly boot_file_max characters is accepted, and the line
    // above shows that one more is not.
    EXPECT_EQ(rules(("bios=" + std::string(boot_file_max, 'f')).c_str()).result, 0);
}

TEST(BootRules, WarnsOfUnknownNamesAndRulesThatCanNeverMatch)
{
    const struct {
        const char *text;
        std::vector<std::string> warned;  // the start of each warning
    } cases[] = {
        {"ipxe=boot.ipxe bios=undionly.kpxe efi-x64=ipxe.efi", {}},
        {"efi-amd64=x.efi", {"\"efi-amd64\" is no architecture"}},
        {"ipxe+bios=b bios=a", {}},  // the narrower first: both can match
        {"bios=a ipxe+bios=b", {"rule \"ipxe+bios=b\" can never match: an earlier"}},
        {"ipxe=a ipxe+bios=b", {"rule \"ipxe+bios=b\" can never match: an earlier"}},
        {"efi-x64=a 7=b", {"rule \"7=b\" can never match"}},
        {"7=a efi-x64=b", {}},  // 9 is still left for the second
        {"bios+efi-x64=a", {"rule \"bios+efi-x64=a\" can never match: no architecture"}},
        {"64=a", {"rule \"64=a\" can never match"}},
        {"pxe=a ipxe=b pxe+ipxe=c", {"rule \"pxe+ipxe=c\" can never match"}},
    };
    for (const auto &c : cases) {
        warnings.clear();
        const char *cursor = c.text;
        shared_bindata *block = nullptr;
        EXPECT_EQ(take_boot_rules(&cursor, &block, note_warning), 0) << c.text;
        // Released before the checks, because a failing ASSERT_EQ leaves the test at once and
        // would leak the block.
        release_bindata(block);
        // This has to stop the test on a mismatch: the loop below indexes c.warned by the number
        // of warnings received.
        ASSERT_EQ(warnings.size(), c.warned.size()) << c.text;
        for (std::size_t i = 0; i < warnings.size(); i++)
            EXPECT_TRUE(warnings[i].starts_with(c.warned[i])) << c.text << ": " << warnings[i];
    }
}

// A BOOTREQUEST with the RFC 1048 magic and the given options after it.
std::vector<std::uint8_t> request(std::initializer_list<std::uint8_t> options,
                                  std::size_t vend = 64)
{
    // 236 bytes is the fixed BOOTP header, up to and including the file field. The magic and the
    // options follow it.
    std::vector<std::uint8_t> m(236, 0);
    m[0] = 1;
    for (std::uint8_t o : {99, 130, 83, 99})
        m.push_back(o);
    m.insert(m.end(), options);
    // Pads with zeros, which are pad options, and doesn't cut a longer list. With {93, 2, 0, 7}
    // the message is 236 + 4 + 4 = 244 bytes and grows to 300.
    if (m.size() < 236 + vend)
        m.resize(236 + vend, 0);
    return m;
}

// The request as the receive step makes it; one it refuses says nothing.
checked_request made(const std::vector<std::uint8_t> &message)
{
    // Static, so that a pointer into the buffer is still good after the return. The next call
    // overwrites it, so finish with one request before making another.
    alignas(8) static std::uint8_t buffer[request_buffer_size];
    checked_request request{};
    std::memset(buffer, 0, sizeof buffer);
    // The copy is bounded by the buffer, while make_request is told the message's full size.
    std::memcpy(buffer, message.data(), std::min(message.size(), sizeof buffer));
    if (make_request(buffer, message.size(), sockaddr_in{}, 0, &request) < 0)
        request = {};
    return request;
}

boot_client read_boot_client(const std::vector<std::uint8_t> &message)
{
    return made(message).boot;
}

// An option 77 that the end of what was received cuts short.
std::vector<std::uint8_t> cut_at_the_end()
{
    std::vector<std::uint8_t> m = request({93, 2, 0, 7}, 64);
    const std::uint8_t tail[] = {77, 40, 'i', 'P'};
    // Option 77 claims 40 bytes, but just the 2 after its length are left in the 300-byte message.
    // There is no end option, so the reader passes over the zero padding and reaches it. Option
    // 93, read earlier, must still count: arch 7, no class.
    std::copy(std::begin(tail), std::end(tail), m.end() - 4);
    return m;
}

TEST(BootClient, ReadsArchitectureAndClassesFromDhcpAndBootp)
{
    const struct {
        const char *what;
        std::vector<std::uint8_t> message;
        bool has_arch;
        std::uint16_t arch;
        std::uint8_t classes;
    } cases[] = {
        {"iPXE on UEFI, DHCP", request({53, 1, 1, 93, 2, 0, 7, 77, 4, 'i', 'P', 'X', 'E', 255}),
         true, 7, class_ipxe},
        {"plain BOOTP, 93 in the vendor area", request({93, 2, 0, 11, 255}), true, 11, 0},
        {"RFC 3004 list", request({77, 9, 3, 'f', 'o', 'o', 4, 'i', 'P', 'X', 'E', 255}), false,
         0, class_ipxe},
        {"another class only", request({77, 4, 'i', 'p', 'x', 'e', 255}), false, 0, 0},
        {"175 alone", request({175, 3, 1, 1, 1, 255}), false, 0, class_ipxe},
        {"PXE firmware",
         request({60, 32, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't', ':', 'A', 'r', 'c', 'h',
                  ':', '0', '0', '0', '0', '0', ':', 'U', 'N', 'D', 'I', ':', '0', '0', '2',
                  '0', '0', '1', 93, 2, 0, 0}),
         true, 0, class_pxe},
        {"HTTP boot",
         request({60, 10, 'H', 'T', 'T', 'P', 'C', 'l', 'i', 'e', 'n', 't', 93, 2, 0, 16}), true,
         16, class_http},
        {"93 too short", request({93, 1, 7, 255}), false, 0, 0},
        {"option runs past the end", cut_at_the_end(), true, 7, 0},
        {"no magic", std::vector<std::uint8_t>(300, 0), false, 0, 0},
        {"short message", std::vector<std::uint8_t>(100, 0), false, 0, 0},
    };
    for (const auto &c : cases) {
        boot_client got = read_boot_client(c.message);
        EXPECT_EQ(got.has_arch, c.has_arch) << c.what;
        EXPECT_EQ(got.arch, c.arch) << c.what;
        EXPECT_EQ(got.classes, c.classes) << c.what;
    }
    // Options that option 52 moved into the file field are read there.
    std::vector<std::uint8_t> overloaded = request({53, 1, 1, 52, 1, 1, 255});
    const std::uint8_t in_file[] = {93, 2, 0, 9, 175, 0, 255};
    // Offset 108 is the file field: 28 bytes of fixed fields, 16 of chaddr and 64 of sname come
    // before it. Option 175 has length 0 there and still marks the client as iPXE.
    std::copy(std::begin(in_file), std::end(in_file), overloaded.begin() + 108);
    boot_client got = read_boot_client(overloaded);
    EXPECT_TRUE(got.has_arch);
    EXPECT_EQ(got.arch, 9);
    EXPECT_EQ(got.classes, class_ipxe);
}

TEST(BootClient, APlainBootpRequestHasNoDhcpValueButItsBootOptionsAreRead)
{
    const checked_request r = made(request({61, 3, 1, 2, 3, 82, 2, 1, 0, 55, 1, 3, 52, 1, 1,
                                            93, 2, 0, 7, 60, 10, 'H', 'T', 'T', 'P', 'C', 'l',
                                            'i', 'e', 'n', 't', 255}));
    // A refused request comes back empty, and the checks for absent DHCP values would then pass
    // without proving anything.
    ASSERT_NE(r.message, nullptr);
    EXPECT_EQ(r.dhcp.type, 0);
    EXPECT_FALSE(r.dhcp.has_client_id || r.dhcp.has_relay_info);
    EXPECT_EQ(r.dhcp.client_id_length + r.dhcp.relay_info_length + r.dhcp.wanted_count, 0u);
    // Option 52 was sent with the value 1, but without option 53 it is not taken as a DHCP
    // overload.
    EXPECT_EQ(r.dhcp.overload, 0);
    EXPECT_EQ(r.dhcp.reply_limit, 0u);
    EXPECT_TRUE(r.boot.has_arch);
    EXPECT_EQ(r.boot.arch, 7);
    EXPECT_EQ(r.boot.classes, class_http);
}

TEST(BootRules, UrlsAreToldFromPaths)
{
    EXPECT_TRUE(is_boot_url("http://192.168.79.1/ipxe.efi"));
    EXPECT_TRUE(is_boot_url("https://h/x"));
    EXPECT_FALSE(is_boot_url("boot/ipxe.efi"));
    // A scheme needs at least one character before "://", and in the next case the slash in "a/b"
    // rules it out as a scheme.
    EXPECT_FALSE(is_boot_url("://h/x"));
    EXPECT_FALSE(is_boot_url("a/b://c"));
}

}  // namespace
