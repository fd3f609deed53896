// RFC 1048 and ZOR vendor areas built from host entries.
#include "bootp.h"
#include "corvane.h"
#include "dovend.h"
#include "fixtures.h"
#include "readfile.h"
#include "report.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using octets = std::vector<std::uint8_t>;

octets address_octets(const char *a)
{
    in_addr_t v = inet_addr(a);
    const auto *p = reinterpret_cast<const std::uint8_t *>(&v);
    return {p, p + 4};
}

// Joins the parts in the order given. A part in braces is a list of octets, so {255} is one octet
// of that value and not 255 zeros; parentheses, as in octets(4, 0xAA), give a repeated octet.
octets cat(std::initializer_list<octets> parts)
{
    octets all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// These four octets come first in the area, so the options start at offset 4. The offsets checked
// below count from there: a subnet mask takes octets 4 to 9, and a gateway option behind it starts
// at 10.
const octets magic = {99, 130, 83, 99};

// Googletest builds the fixture anew for each test, so a test starts with a fresh arena and a
// buffer refilled by SetUp. Within one test the buffer is not refilled: a second call works on
// what the first one left.
class VendorArea : public testing::Test {
protected:
    arena values;
    // Viewed as a bootp_msg through a cast, hence the alignment. The buffer reaches past
    // bootp_msg_size, which lets a test look at the octet behind the message.
    alignas(8) std::uint8_t buffer[request_buffer_size];
    bootp_msg *message = reinterpret_cast<bootp_msg *>(buffer);
    std::string reports;

    void SetUp() override
    {
        // Leftovers of the request: what must be overwritten or kept is seen.
        std::memset(buffer, 0xAA, sizeof buffer);
        debug_level = 3;
        log_report_stderr(0);
    }
    void TearDown() override { debug_level = 0; }

    // Captures standard error around a single fill, so reports holds the messages of the latest
    // call only, and no_room must be asked before the next one. The copy spans the whole area,
    // unused octets included.
    octets rfc1048(const host_entry *entry, int boot_file_size = 0)
    {
        testing::internal::CaptureStderr();
        fill_rfc1048_area(message, entry, boot_file_size);
        reports = testing::internal::GetCapturedStderr();
        return {message->vend, message->vend + vend_size};
    }
    bool no_room(const char *label) const
    {
        std::string text = std::string("No room for \"") + label + "\" option";
        return reports.find(text) != std::string::npos;
    }
    // The area that an encoding of used octets leaves: the rest zero.
    static octets padded(const octets &used)
    {
        octets area = used;
        area.resize(vend_size, 0);
        return area;
    }
};

TEST_F(VendorArea, EmptyEntryAndSubnetMaskOnly)
{
    host_entry *e = values.entry();
    EXPECT_EQ(rfc1048(e), padded(cat({magic, {255}})));

    e->flags |= F_subnet_mask;
    e->values->subnet_mask = inet_addr("255.255.252.0");
    EXPECT_EQ(rfc1048(e), padded(cat({magic, {1, 4, 255, 255, 252, 0}, {255}})));
    EXPECT_EQ(reports, "");
}

TEST_F(VendorArea, TimeOffsetIsSignedNetworkOrder)
{
    struct row {
        std::int32_t offset;
        // The high octet goes first: -3600 is 0xFFFFF1F0 in two's complement, and 18000 is
        // 0x00004650.
        octets wire;
    } rows[] = {{-3600, {0xFF, 0xFF, 0xF1, 0xF0}}, {18000, {0x00, 0x00, 0x46, 0x50}}};
    for (const auto &r : rows) {
        host_entry *e = values.entry();
        e->flags = F_time_offset;
        e->values->time_offset = r.offset;
        EXPECT_EQ(rfc1048(e), padded(cat({magic, {2, 4}, r.wire, {255}}))) << r.offset;
    }
}

TEST_F(VendorArea, BootSizeInBlocks)
{
    struct row {
        // A block is 512 octets, rounded up: 513 octets make 2 blocks, and 1048576 make 2048, sent
        // as 8, 0. Only the low 16 bits are sent, so 70000 configured blocks become 4464, which is
        // 17 * 256 + 112.
        bool automatic;
        int value;  // file octets when automatic, else configured blocks
        std::uint8_t high, low;
    } rows[] = {
        {true, 0, 0, 0},          {true, 1, 0, 1},         {true, 512, 0, 1},
        {true, 513, 0, 2},        {true, 1048576, 8, 0},   {false, 70000, 17, 112},
        {true, INT32_MAX, 0, 0},  // 4194304 blocks, sent modulo 65536
    };
    for (const auto &r : rows) {
        host_entry *e = values.entry();
        e->flags = F_boot_size | (r.automatic ? host_flags{F_boot_size_auto} : 0u);
        e->values->boot_size = r.automatic ? 0 : r.value;
        EXPECT_EQ(rfc1048(e, r.automatic ? r.value : 0),
                  padded(cat({magic, {13, 2, r.high, r.low}, {255}})))
            << r.value;
    }
}

TEST_F(VendorArea, OptionsInTheirOrder)
{
    host_entry *e = values.entry("h");
    e->flags = F_log_server | F_cookie_server | F_hn_set | F_hn_send | F_rlp_server |
               F_name_server | F_domain_name | F_domain_server | F_dump_file | F_root_path |
               F_swap_server | F_time_offset | F_impress_server;
    e->values->time_offset = 1;
    e->values->swap_server = inet_addr("10.0.0.2");
    e->values->root_path = values.text("r");
    e->values->dump_file = values.text("d");
    e->values->domain_server = values.list({"10.0.0.6"});
    e->values->domain_name = values.text("n");
    e->values->name_server = values.list({"10.0.0.5"});
    e->values->rlp_server = values.list({"10.0.0.11"});
    e->values->cookie_server = values.list({"10.0.0.8"});
    e->values->log_server = values.list({"10.0.0.7"});
    e->values->impress_server = values.list({"10.0.0.10"});
    // These options take 63 of the 64 octets, the final 255 included, so the remaining kinds get
    // an entry of their own below. Strings count their closing zero: "r" is sent with length 2.
    EXPECT_EQ(rfc1048(e), padded(cat({magic,
                                      {2, 4, 0, 0, 0, 1},
                                      {16, 4}, address_octets("10.0.0.2"),
                                      {17, 2, 'r', 0},
                                      {14, 2, 'd', 0},
                                      {6, 4}, address_octets("10.0.0.6"),
                                      {15, 2, 'n', 0},
                                      {5, 4}, address_octets("10.0.0.5"),
                                      {11, 4}, address_octets("10.0.0.11"),
                                      {12, 2, 'h', 0},
                                      {8, 4}, address_octets("10.0.0.8"),
                                      {7, 4}, address_octets("10.0.0.7"),
                                      {255}})));
    EXPECT_EQ(reports, "");

    host_entry *f = values.entry("g");
    // F_hn_set stands here without F_hn_send, so no option 12 is expected for "g".
    f->flags = F_time_server | F_lpr_server | F_generic | F_hn_set;
    f->values->time_server = values.list({"10.0.0.4"});
    f->values->lpr_server = values.list({"10.0.0.9"});
    f->values->generic = values.bindata({128, 1, 7});
    EXPECT_EQ(rfc1048(f), padded(cat({magic,
                                      {4, 4}, address_octets("10.0.0.4"),
                                      {9, 4}, address_octets("10.0.0.9"),
                                      {128, 1, 7},
                                      {255}})));
}

TEST_F(VendorArea, ExtensionFileReplacesLaterOptions)
{
    host_entry *e = values.entry();
    e->flags = F_boot_size | F_exten_file | F_domain_server | F_hn_set | F_hn_send | F_generic;
    e->values->boot_size = 3;
    e->values->exten_file = values.text("x");
    e->values->domain_server = values.list({"10.0.0.6"});
    e->values->generic = values.bindata({128, 1, 7});
    // The boot size is written before the extension file and stays. The domain server, host name
    // and generic data set above are left out once the file name has been sent.
    octets expected = cat({magic, {13, 2, 0, 3}, {18, 2, 'x', 0}, {255}});
    expected.resize(vend_size, 0xAA);  // behind the end option: as the request had it
    EXPECT_EQ(rfc1048(e), expected);

    // No room for it: the area ends without an end option.
    e->flags = F_subnet_mask | F_gateway | F_exten_file;
    // The mask and twelve gateways take octets 4 to 59 and leave four. The option for "x" takes
    // four itself, and an end octet behind it would be a fifth.
    e->values->gateway = values.gateways(12);
    octets area = rfc1048(e);
    EXPECT_TRUE(no_room("ef"));
    EXPECT_EQ(area[59], 12);  // the last gateway, 10.0.0.12, then the request's octets
    // Neither call has touched these octets, so they still hold what SetUp wrote.
    EXPECT_EQ((octets{area.begin() + 60, area.end()}), (octets(4, 0xAA)));
}

TEST_F(VendorArea, TwelveGatewaysFillTheAreaExactly)
{
    host_entry *e = values.entry();
    e->flags = F_subnet_mask | F_gateway | F_boot_size;
    e->values->subnet_mask = inet_addr("255.0.0.0");
    // Magic 4, mask 6 and gateways 2 + 48 make 60 octets. The boot size takes the last four, and
    // only the end option is left without room.
    e->values->gateway = values.gateways(12);
    e->values->boot_size = 0x0102;
    octets area = rfc1048(e);
    EXPECT_TRUE(no_room("(end)"));
    EXPECT_EQ((octets{area.begin() + 10, area.begin() + 12}), (octets{3, 48}));
    EXPECT_EQ((octets{area.end() - 4, area.end()}), (octets{13, 2, 1, 2}));

    // Thirteen leave no room for the boot size either: it is dropped, and
    // nothing is written behind the area.
    e->values->gateway = values.gateways(13);
    area = rfc1048(e);
    EXPECT_TRUE(no_room("(end)"));
    EXPECT_EQ((octets{area.begin() + 10, area.begin() + 12}), (octets{3, 52}));
    EXPECT_EQ(area[63], 13);  // the thirteenth gateway 10.0.0.13
    EXPECT_EQ(buffer[bootp_msg_size], 0xAA);
}

TEST_F(VendorArea, AddressListCutShort)
{
    // After a mask and nine gateways three domain servers of five fit.
    host_entry *e = values.entry();
    e->flags = F_subnet_mask | F_gateway | F_domain_server;
    // Magic, mask and nine gateways end at 4 + 6 + 38 = 48, which leaves 16. Three servers take 2
    // + 12 and the end octet one more; a fourth server would need 18. The length octet is 12, the
    // size of what was sent and not of the list.
    e->values->gateway = values.gateways(9);
    e->values->domain_server = values.list({"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4", "10.9.0.5"});
    octets area = rfc1048(e);
    EXPECT_TRUE(no_room("ds"));
    EXPECT_EQ((octets{area.begin() + 48, area.end()}),
              cat({{6, 12}, address_octets("10.9.0.1"), address_octets("10.9.0.2"),
                   address_octets("10.9.0.3"), {255, 0}}));
}

TEST_F(VendorArea, AReportEndsTheOptions)
{
    // Seven octets are left for the options: the root path does not fit, and
    // the domain server that would fit is not tried.
    host_entry *e = values.entry();
    e->flags = F_subnet_mask | F_gateway | F_root_path | F_domain_server;
    // Eleven gateways end at octet 56. One of the eight octets left is kept for the end option;
    // "abcdef" needs 2 + 7 with its closing zero, while the domain server would need only 6.
    e->values->gateway = values.gateways(11);
    e->values->root_path = values.text("abcdef");
    e->values->domain_server = values.list({"10.9.0.1"});
    octets area = rfc1048(e);
    EXPECT_TRUE(no_room("rp"));
    EXPECT_FALSE(no_room("ds"));
    EXPECT_EQ((octets{area.begin() + 56, area.end()}), (octets{255, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(VendorArea, HostNameNeedsBothFlags)
{
    host_entry *e = values.entry("ws1");
    e->flags = F_hn_set;
    EXPECT_EQ(rfc1048(e), padded(cat({magic, {255}})));
    e->flags = F_hn_set | F_hn_send;
    EXPECT_EQ(rfc1048(e), padded(cat({magic, {12, 4, 'w', 's', '1', 0}, {255}})));
}

TEST_F(VendorArea, GenericOptionsSkippedAndCopied)
{
    // 39 octets of root path leave 20 for the generic options: the 40-octet
    // option is skipped, the 4-octet one behind it is copied.
    host_entry *e = values.entry();
    e->flags = F_root_path | F_generic;
    e->values->root_path = values.text(std::string(36, 'p'));
    // The first two octets are set over the filling, which makes this a single option with tag 130
    // and 38 octets of data.
    octets big(40, 0x11);
    big[0] = 130;
    big[1] = 38;
    e->values->generic = values.bindata(cat({big, {131, 2, 5, 6}}));
    octets area = rfc1048(e);
    EXPECT_TRUE(no_room("(generic)"));
    EXPECT_EQ((octets{area.begin() + 43, area.begin() + 48}), (octets{131, 2, 5, 6, 255}));
}

TEST_F(VendorArea, GenericWalkStaysInsideTheStoredData)
{
    struct row {
        const char *what;
        octets stored;
        octets copied;
        // Counts octets, not options: the last row skips one option of 2 + 20. Options that the
        // stored data cuts short are not counted.
        int skipped;
    } rows[] = {
        {"whole options", {3, 1, 9, 0, 7, 0}, {3, 1, 9, 0, 7, 0}, 0},
        {"end octet stops", {3, 1, 9, 255, 7, 1, 1}, {3, 1, 9}, 0},
        // T0 with data: a pad, then its length octet read as a tag whose
        // option would run past the block.
        {"pad then overrun", {0, 2, 5, 5}, {0}, 0},
        {"declared length past the end", {3, 1, 9, 4, 10, 1, 2}, {3, 1, 9}, 0},
        {"tag without length", {3, 1, 9, 4}, {3, 1, 9}, 0},
        {"too big for the budget", {3, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 4, 1, 1},
         {4, 1, 1}, 22},
    };
    for (const auto &r : rows) {
        std::uint8_t area[16] = {};
        vend_cursor cursor{area, area + sizeof area};
        int skipped = append_generic_options(values.bindata(r.stored), cursor);
        EXPECT_EQ(skipped, r.skipped) << r.what;
        EXPECT_EQ((octets{area, cursor.next}), r.copied) << r.what;
    }
}

TEST_F(VendorArea, AddressOptionTellsWhetherItFitWhollyInPartOrNotAtAll)
{
    std::uint8_t area[16] = {};
    vend_cursor cursor{area, area + 5};
    // The result is 0 when there is nothing to send, 1 when not even one address fits, and 2 when
    // the list was cut.
    EXPECT_EQ(append_address_option(6, nullptr, cursor), 0);
    EXPECT_EQ(append_address_option(6, values.list({"1.2.3.4"}), cursor), 1);
    EXPECT_EQ(cursor.next, area);  // nothing written with fewer than 6 free
    // Nine octets hold tag, length and one address; a second address would need ten. The length
    // octet is then 4, not 12.
    cursor.end = area + 9;
    EXPECT_EQ(append_address_option(6, values.list({"1.2.3.4", "5.6.7.8", "9.9.9.9"}), cursor),
              2);
    EXPECT_EQ((octets{area, cursor.next}), (octets{6, 4, 1, 2, 3, 4}));
}

// --- ZOR area -------------------------------------------------------------

class ZorArea : public VendorArea {
protected:
    octets zor(const host_entry *entry)
    {
        fill_zor_area(message, entry);
        return {message->vend, message->vend + vend_size};
    }
    // Reads the four octets behind the magic as the host stores them, so zor must have run first.
    std::uint32_t flags_word() const
    {
        std::uint32_t word;
        std::memcpy(&word, message->vend + 4, sizeof word);
        return word;
    }
};

TEST_F(ZorArea, EmptyEntryIsTheMagicAndZeros)
{
    EXPECT_EQ(zor(values.entry()), padded({'Z', 'O', 'R', 0}));
}

TEST_F(ZorArea, MaskGatewayAndServers)
{
    host_entry *e = values.entry();
    e->flags = F_subnet_mask | F_gateway | F_domain_server | F_name_server | F_time_server |
               F_time_offset | F_generic;
    e->values->subnet_mask = inet_addr("255.255.255.0");
    // Only the first gateway and the first two domain servers have a place in the area. A single
    // name server leaves the second slot zero, and the time offset and generic data do not appear
    // at all.
    e->values->gateway = values.list({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    e->values->domain_server = values.list({"10.0.1.1", "10.0.1.2", "10.0.1.3"});
    e->values->name_server = values.list({"10.0.2.1"});
    e->values->time_server = values.list({"10.0.3.1", "10.0.3.2"});
    e->values->time_offset = 18000;
    e->values->generic = values.bindata({128, 1, 7});
    octets area = zor(e);
    EXPECT_EQ(flags_word(), 1u);  // host order: 01 00 00 00 on a little-endian host
    // Octets 4 to 7 are taken from the result itself, because their order depends on the host;
    // flags_word has already checked their value.
    EXPECT_EQ(area, padded(cat({{'Z', 'O', 'R', 0}, {area[4], area[5], area[6], area[7]},
                                address_octets("255.255.255.0"), address_octets("10.0.0.1"),
                                address_octets("10.0.1.1"), address_octets("10.0.1.2"),
                                address_octets("10.0.2.1"), {0, 0, 0, 0},
                                address_octets("10.0.3.1"), address_octets("10.0.3.2")})));
}

TEST_F(ZorArea, GatewayWithoutMaskIsNotSent)
{
    host_entry *e = values.entry();
    e->flags = F_gateway;
    e->values->gateway = values.list({"10.0.0.1"});
    EXPECT_EQ(zor(e), padded({'Z', 'O', 'R', 0}));
    // Without a mask neither the gateway address nor the flag bit is set.
    EXPECT_EQ(flags_word(), 0u);
}

} // namespace
