// Serving requests: finding the client, filling the reply, logging.
#include "answer.h"
#include "corvane.h"
#include "counters.h"
#include "serve.h"
#include "lookup.h"
#include "fixtures.h"
#include "getif.h"
#include "hash.h"
#include "hwaddr.h"
#include "readfile.h"
#include "report.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

using octets = std::vector<std::uint8_t>;

int interface_queries = 0;

// One interface, 10.0.0.1.
int one_interface(std::vector<interface_record> &records)
{
    interface_queries++;
    interface_record record{};
    std::strcpy(record.name, "veth0");
    record.address = inet_addr("10.0.0.1");
    record.netmask = inet_addr("255.255.255.0");
    records.assign(1, record);
    return 0;
}

const octets ether = {0x08, 0x00, 0x20, 0x12, 0x34, 0x56};

// Lines of a host file: the database is loaded from text, as the daemon
// loads it, so requests are answered through the indexes it builds.
std::string hw_text(const octets &hw)
{
    std::string text = "0x";
    char octet[4];
    for (std::size_t i = 0; i < hw.size(); i++) {
        std::snprintf(octet, sizeof octet, i ? ".%02X" : "%02X", hw[i]);
        text += octet;
    }
    return text;
}

// A host found by its Ethernet address and by its IP address; fields are
// more symbols for the entry.
std::string host(const char *name, const char *ip, const octets &hw = ether,
                 const std::string &fields = "")
{
    return std::string(name) + ":ha=" + hw_text(hw) + ":ip=" + ip + ":" + fields + "\n";
}

std::string host(const char *name, const char *ip, const std::string &fields)
{
    return host(name, ip, ether, fields);
}

std::string ip_only(const char *name, const char *ip)
{
    return std::string(name) + ":ip=" + ip + ":\n";
}

std::string subnet(const char *name, const char *ip, const char *mask)
{
    return std::string(name) + ":ip=" + ip + ":sm=" + mask + ":\n";
}

class Serve : public testing::Test {
protected:
    seam_hooks hooks;
    alignas(8) std::uint8_t buffer[request_buffer_size];
    bootp_msg *message = reinterpret_cast<bootp_msg *>(buffer);
    std::size_t request_length = bootp_msg_size;
    std::string reports;

    void SetUp() override
    {
        clear_database();
        record_replies();
        interface_queries = 0;
        forget_interface_list();
        interface_query_hook = one_interface;
        observe_system_log();
        std::strcpy(my_hostname, "server");
        my_addr = inet_addr("192.168.77.1");
        debug_level = 3;
        log_report_stderr(0);
        fresh_request();
    }
    void TearDown() override
    {
        clear_database();
        debug_level = 0;
    }

    // Loads the host file text in place of the database, with a fresh request.
    void database(const std::string &text)
    {
        std::string err = load(text);
        ASSERT_EQ(err.find("in entry named"), std::string::npos) << err;
        fresh_request();
    }

    void fresh_request(const octets &hw = ether)
    {
        std::memset(buffer, 0, sizeof buffer);
        message->op = BOOTREQUEST;
        message->htype = 1;
        message->hlen = 6;
        message->xid = 0x01020304;
        std::memcpy(message->chaddr, hw.data(), hw.size());
        request_length = bootp_msg_size;
    }
    void set_vend(const octets &area)
    {
        std::memset(message->vend, 0, vend_size);
        std::memcpy(message->vend, area.data(), area.size());
    }
    checked_request request()
    {
        checked_request r;
        EXPECT_EQ(make_request(buffer, request_length, sockaddr_in{}, 0, &r), 0);
        return r;
    }
    void serve()
    {
        sent.clear();
        arps.clear();
        logged_lines.clear();
        testing::internal::CaptureStderr();
        serve_request(request());
        reports = testing::internal::GetCapturedStderr();
    }
    const bootp_msg &reply() const
    {
        return *reinterpret_cast<const bootp_msg *>(sent.at(0).data.data());
    }
    std::string logs() const
    {
        std::string all;
        for (const auto &l : logged_lines)
            all += std::to_string(l.priority) + " " + l.text + "|";
        return all;
    }
};

std::string dotted(in_addr_t a)
{
    in_addr x{};
    x.s_addr = a;
    return inet_ntoa(x);
}

TEST_F(Serve, AnswersOnlyRequestsNamingThisServerOrNone)
{
    database(host("ws1", "10.0.0.5"));
    struct row {
        const char *sname;
        bool answered;
    } rows[] = {{"", true}, {"server", true}, {"other", false}, {"Server", false},
                {"server.example", false}};
    for (const auto &r : rows) {
        fresh_request();
        std::strcpy(message->sname, r.sname);
        serve();
        ASSERT_EQ(sent.size(), r.answered ? 1u : 0u) << r.sname;
        if (r.answered) {
            EXPECT_STREQ(reply().sname, "server");
            EXPECT_EQ(reply().op, BOOTREPLY);
        } else {
            EXPECT_NE(reports.find("ignoring request for server " + std::string(r.sname) +
                                   " from client at Ethernet address 08.00.20.12.34.56"),
                      std::string::npos);
        }
    }

    // A host name too long for the field is cut to leave its zero octet.
    std::memset(my_hostname, 'h', 70);
    my_hostname[70] = '\0';
    fresh_request();
    serve();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(reply().sname), std::string(63, 'h'));
}

TEST_F(Serve, FoundByHardwareAddress)
{
    database(host("ws1", "10.0.0.5"));
    serve();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dotted(reply().yiaddr), "10.0.0.5");
    EXPECT_EQ(reply().xid, 0x01020304u);
    EXPECT_EQ(dotted(sent[0].to.sin_addr.s_addr), "10.0.0.5");
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 68);
    ASSERT_EQ(arps.size(), 1u);
    EXPECT_EQ(dotted(arps[0].address), "10.0.0.5");
    EXPECT_EQ(arps[0].hw_type, 1);
    EXPECT_EQ(octets(arps[0].octets, arps[0].octets + arps[0].length), ether);
    EXPECT_EQ(logs(), "6 req from hw addr 08.00.20.12.34.56, gw 0.0.0.0\n|"
                      "6 found 10.0.0.5 (ws1)|");
    EXPECT_EQ(dotted(reply().siaddr), "10.0.0.1");  // nearest interface
}

TEST_F(Serve, BadAddressLengthStillFoundButNotVouched)
{
    database(host("ws1", "10.0.0.5"));
    message->hlen = 4;
    serve();
    EXPECT_NE(reports.find("note(5):   bad addr len from Ethernet address 08.00.20.12.34.56"),
              std::string::npos);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dotted(reply().yiaddr), "10.0.0.5");
    // The client's hlen does not match the pair the database holds.
    EXPECT_TRUE(arps.empty());
    EXPECT_EQ(dotted(sent[0].to.sin_addr.s_addr), "255.255.255.255");
}

TEST_F(Serve, UnknownHardwareTypeIsNeverFound)
{
    // Types without a row are never found by hardware address; messages
    // name them "Unknown", and a long hlen reads no more than chaddr.
    database(host("ws1", "10.0.0.5"));
    message->htype = 9;
    message->hlen = 200;
    serve();
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(reports.find("bad addr len from Unknown address 08.00.20.12.34.56"),
              std::string::npos);
    EXPECT_EQ(logged_lines.back().text, "unknown hw addr 08.00.20.12.34.56 gw 0.0.0.0");
}

TEST_F(Serve, ClientKnowingItsAddressIsFoundByIpThenBySubnet)
{
    database(ip_only("ws2", "10.0.0.9") + subnet("..net10", "10.1.0.0", "255.255.0.0"));

    message->ciaddr = inet_addr("10.0.0.9");
    message->giaddr = inet_addr("10.0.0.254");
    serve();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dotted(sent[0].to.sin_addr.s_addr), "10.0.0.9");
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 68);
    EXPECT_TRUE(arps.empty());
    EXPECT_EQ(logs(), "6 req from IP addr 10.0.0.9|6 found 10.0.0.9 (ws2)|");

    // In no entry but inside a subnet entry: answered from it, and yiaddr
    // stays as the client sent it.
    fresh_request();
    message->ciaddr = inet_addr("10.1.2.3");
    message->yiaddr = inet_addr("10.1.2.3");
    serve();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dotted(reply().yiaddr), "10.1.2.3");
    EXPECT_EQ(logs(), "6 req from IP addr 10.1.2.3|6 found 10.1.0.0 (..net10)|");

    fresh_request();
    message->ciaddr = inet_addr("10.2.0.1");
    serve();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(logs(), "6 req from IP addr 10.2.0.1|5 IP address not found: 10.2.0.1|");
}

TEST_F(Serve, QuietHardwareAddresses)
{
    struct row {
        octets hw;
        bool quiet;
    } rows[] = {
        {{0x08, 0x00, 0x09, 0x12, 0x34, 0x56}, true},
        {{0x08, 0x00, 0x20, 0x12, 0x34, 0x56}, false},
        {{0x00, 0x00, 0xC0, 0x8D, 0xBE, 0x2C}, true},
        {{0x00, 0x00, 0xC0, 0x8D, 0xBE, 0x2D}, false},
    };
    for (const auto &r : rows) {
        // Unknown, then known: a quiet address leaves no line either way.
        database("");
        fresh_request(r.hw);
        serve();
        EXPECT_EQ(logged_lines.size(), r.quiet ? 0u : 2u) << logs();
        database(host("ws1", "10.0.0.5", r.hw));
        fresh_request(r.hw);
        serve();
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_EQ(logged_lines.size(), r.quiet ? 0u : 2u) << logs();
    }
}

TEST_F(Serve, QuietIsJudgedPerRequest)
{
    // A quiet client before a loud one leaves the loud one's lines intact,
    // and a client that knows its address is judged by its own chaddr.
    const octets silent = {0x08, 0x00, 0x09, 0x12, 0x34, 0x56};
    fresh_request(silent);
    serve();
    EXPECT_EQ(logs(), "");

    fresh_request();
    message->ciaddr = inet_addr("10.2.0.1");
    serve();
    EXPECT_EQ(logs(), "6 req from IP addr 10.2.0.1|5 IP address not found: 10.2.0.1|");

    fresh_request(silent);
    message->ciaddr = inet_addr("10.2.0.1");
    serve();
    EXPECT_EQ(logs(), "6 req from IP addr 10.2.0.1|");
}

// --- Vendor class fallback -----------------------------------------------

octets class_option(const char *name, std::uint8_t length = 8)
{
    octets o = {60, length};
    for (const char *p = name; *p; p++)
        o.push_back(static_cast<std::uint8_t>(*p));
    return o;
}

octets with(std::initializer_list<octets> parts)
{
    octets all = {99, 130, 83, 99};
    for (const auto &p : parts)
        for (std::uint8_t o : p)
            all.push_back(o);
    return all;
}

const octets localhost_name = {10, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0};
const octets named_localhost = {12, 10, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0};

TEST_F(Serve, VendorClassScan)
{
    struct row {
        const char *what;
        octets area;
        bool found;
    } rows[] = {
        {"class and name", with({class_option("Norvalix"), localhost_name}), true},
        {"pads and options before it",
         with({{0, 0, 1, 4, 255, 0, 0, 0, 0}, class_option("Norvalix"), localhost_name}), true},
        {"class of length 9", with({class_option("Norvalix!", 9), localhost_name}), false},
        {"other class text", with({class_option("Norvaliy"), localhost_name}), false},
        {"name before, class then end",
         with({named_localhost, class_option("Norvalix"), {255}}), false},
        {"class then a separate name option",
         with({class_option("Norvalix"), named_localhost}), false},
        {"no class", with({named_localhost}), false},
        {"end before the class", with({{255}, class_option("Norvalix"), localhost_name}), false},
        {"not RFC 1048", {0, 0, 0, 0, 60, 8, 'N', 'o', 'r', 'v', 'a', 'l', 'i', 'x', 9, 'l'},
         false},
    };
    for (const auto &r : rows) {
        fresh_request();
        set_vend(r.area);
        in_addr_t address = 0;
        // A name that is no name may still be asked for: then the answer
        // is to come, and it is not an address.
        int result = vendor_class_address(request(), &address);
        EXPECT_EQ(result == 0, r.found) << r.what;
        EXPECT_EQ(result == -1 || result == lookup_waiting, !r.found) << r.what;
        EXPECT_EQ(address, r.found ? inet_addr("127.0.0.1") : 0u) << r.what;
    }
}

TEST_F(Serve, VendorClassScanStaysInsideTheMessage)
{
    // The message is allocated to its exact length, so a read past it is
    // caught; each area puts the interesting octets at the very end.
    struct row {
        const char *what;
        octets tail;  // the last octets of the vendor area
        bool found;
    } rows[] = {
        {"name ends with the message", {60, 8, 'N', 'o', 'r', 'v', 'a', 'l', 'i', 'x', 9, 'l',
                                        'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}, true},
        {"class octets cut by the end", {60, 8, 'N', 'o', 'r', 'v'}, false},
        {"name length cut by the end", {60, 8, 'N', 'o', 'r', 'v', 'a', 'l', 'i', 'x'}, false},
        {"tag in the last octet", {60}, false},
        {"name length beyond everything", {60, 8, 'N', 'o', 'r', 'v', 'a', 'l', 'i', 'x', 255},
         false},
    };
    for (const auto &r : rows) {
        auto *exact = static_cast<std::uint8_t *>(std::calloc(1, bootp_msg_size));
        auto *m = reinterpret_cast<bootp_msg *>(exact);
        std::memcpy(m->vend, vm_rfc1048, 4);
        std::memcpy(m->vend + vend_size - r.tail.size(), r.tail.data(), r.tail.size());
        in_addr_t address = 0;
        checked_request exact_request;
        ASSERT_EQ(make_request(exact, bootp_msg_size, sockaddr_in{}, 0, &exact_request), 0);
        EXPECT_EQ(vendor_class_address(exact_request, &address), r.found ? 0 : -1)
            << r.what;
        std::free(exact);
    }
}

TEST_F(Serve, VendorClassFallbackAnswers)
{
    database(ip_only("loop", "127.0.0.1"));
    set_vend(with({class_option("Norvalix"), localhost_name}));
    serve();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dotted(reply().yiaddr), "127.0.0.1");
    // The database does not pair this address with chaddr: no ARP entry,
    // and the client hears the reply by broadcast.
    EXPECT_TRUE(arps.empty());
    EXPECT_EQ(dotted(sent[0].to.sin_addr.s_addr), "255.255.255.255");
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 68);
    EXPECT_EQ(logged_lines.back().text, "found 127.0.0.1 (loop)");

    database(subnet("..net127", "127.0.0.0", "255.0.0.0"));
    set_vend(with({class_option("Norvalix"), localhost_name}));
    serve();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dotted(reply().yiaddr), "127.0.0.1");
}

// --- Boot file ------------------------------------------------------------

TEST_F(Serve, BootFilePathJoinsTftpHomeAndFileWithinTheField)
{
    const std::string d60 = "/" + std::string(59, 'd');
    struct row {
        const char *tftpdir, *homedir, *bootfile, *client;
        std::string expected;
    } rows[] = {
        {"/tftpboot", "/home/x", "vmunix", "", "/tftpboot//home/x/vmunix"},
        {nullptr, nullptr, "vmunix", "", "vmunix"},
        {nullptr, "hd", "vmunix", "", "hd/vmunix"},
        {"/tftpboot", "/home/x", "vmunix", "mine", "mine"},
        {nullptr, nullptr, nullptr, "", ""},
        // 60 + 1 + 60 + 1 + 4 = 126 characters: the longest path there is
        {d60.c_str(), d60.c_str(), "abcd", "", d60 + "/" + d60 + "/abcd"},
        {d60.c_str(), d60.c_str(), "abcde", "", d60 + "/" + d60 + "/"},
    };
    for (const auto &r : rows) {
        std::string fields;
        if (r.tftpdir)
            fields += std::string("td=") + r.tftpdir + ":";
        // The reader takes only absolute home directories; a relative one is
        // put in by hand to show that the path is joined all the same.
        const bool relative_home = r.homedir && r.homedir[0] != '/';
        if (r.homedir)
            fields += std::string("hd=") + (relative_home ? "/" : r.homedir) + ":";
        if (r.bootfile)
            fields += std::string("bf=") + r.bootfile + ":";
        database(host("ws1", "10.0.0.5", fields));
        if (relative_home) {
            host_entry *e = find_by_hw(1, ether.data());
            ASSERT_NE(e, nullptr);
            release_string(e->values->homedir);
            e->values->homedir = make_shared_string(r.homedir);
        }
        std::memset(message->file + 1, 'z', sizeof message->file - 1);  // a dirty field
        std::strcpy(message->file, r.client);
        serve();
        ASSERT_EQ(sent.size(), 1u);
        const char *file = reply().file;
        EXPECT_EQ(std::string(file, strnlen(file, 128)), r.expected) << r.expected;
    }
}

// The boot size option's value; 0xFFFF when the area has none.
std::uint16_t boot_blocks(const bootp_msg &m)
{
    for (std::size_t i = 4; i + 1 < vend_size && m.vend[i] != 255;) {
        if (m.vend[i] == 0) {
            i++;
            continue;
        }
        if (m.vend[i] == 13 && m.vend[i + 1] == 2 && i + 3 < vend_size)
            return static_cast<std::uint16_t>(m.vend[i + 2] << 8 | m.vend[i + 3]);
        i += 2u + m.vend[i + 1];
    }
    return 0xFFFF;
}

TEST_F(Serve, AutomaticBootSize)
{
    char dir[] = "/tmp/corvane-boot-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 0755), 0);
    std::string d = dir;
    auto make = [&](const std::string &name, std::size_t size, mode_t mode) {
        std::string path = d + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(std::string(size, 'b').c_str(), f);
        std::fclose(f);
        chmod(path.c_str(), mode);
        return path;
    };
    std::string open = make("open", 600, 0644);
    std::string closed = make("closed", 600, 0600);
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    make("sub/file", 1, 0644);
    // A link in the tree that leads to a file outside it, and a FIFO.
    ASSERT_EQ(symlink("/etc/passwd", (d + "/sub/link").c_str()), 0);
    ASSERT_EQ(mkfifo((d + "/sub/fifo").c_str(), 0644), 0);
    const std::string sub_dir = d + "/sub";
    // A readable file in a directory that only its owner may search.
    ASSERT_EQ(mkdir((d + "/private").c_str(), 0700), 0);
    make("private/file", 1, 0644);
    const std::string private_dir = d + "/private";
    const std::string private_file = private_dir + "/file";
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir), 0);

    struct row {
        const char *bootfile;  // composed from the entry when set
        std::string client;    // the request's own file name
        const char *tree;      // the -c directory
        const char *td;        // the entry's td=, where the client's name is looked for
        std::uint16_t blocks;
    } rows[] = {
        {open.c_str(), "", nullptr, nullptr, 2},
        {"sub/file", "", nullptr, nullptr, 1},
        {closed.c_str(), "", nullptr, nullptr, 0},
        {"missing", "", nullptr, nullptr, 0},
        {"private/file", "", nullptr, nullptr, 0},
        {private_file.c_str(), "", nullptr, nullptr, 0},
        {nullptr, "", nullptr, nullptr, 0},
        {nullptr, "sub/file", dir, nullptr, 1},
        {nullptr, "sub/./file", dir, nullptr, 1},
        {nullptr, "file", nullptr, sub_dir.c_str(), 1},
        {nullptr, "file", dir, sub_dir.c_str(), 1},
        {nullptr, "private/file", dir, nullptr, 0},  // a closed directory on the way
        {nullptr, "file", nullptr, private_dir.c_str(), 0},  // the tree itself closed
        {nullptr, "sub/file", nullptr, nullptr, 0},  // no boot tree: not sized
        {nullptr, "open", dir, sub_dir.c_str(), 0},  // td= is the tree, not -c
        {nullptr, "sub/link", dir, nullptr, 0},      // a link leads out
        {nullptr, "sub/fifo", dir, nullptr, 0},      // not a file: no wait either
        {nullptr, open, dir, nullptr, 0},            // absolute: not sized
        {nullptr, "sub/../sub/file", dir, nullptr, 0},  // climbs: not sized
        {nullptr, "../" + d.substr(5) + "/open", dir, nullptr, 0},
    };
    for (const auto &r : rows) {
        start_directory = r.tree;
        std::string fields = "bs=auto:";
        if (r.bootfile)
            fields += "bf=" + std::string(r.bootfile) + ":";
        if (r.td)
            fields += "td=" + std::string(r.td) + ":";
        database(host("ws1", "10.0.0.5", fields));
        std::strcpy(message->file, r.client.c_str());
        std::memcpy(message->vend, vm_rfc1048, 4);
        serve();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(boot_blocks(reply()), r.blocks) << r.client << r.bootfile;
        bool reported =
            reports.find("can not determine boot file size for ws1") != std::string::npos;
        EXPECT_EQ(reported, r.blocks == 0) << r.client << r.bootfile;
    }
    start_directory = nullptr;
    ASSERT_EQ(chdir(old), 0);
    std::string cleanup = "rm -rf " + d;
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

TEST(BootFileOctets, SizeAndOtherReadPermission)
{
    std::string path = temp_file_with("x");
    std::int32_t size = -7;
    chmod(path.c_str(), 0604);
    EXPECT_EQ(boot_file_octets(path.c_str(), &size), 0);
    EXPECT_EQ(size, 1);
    size = -7;
    chmod(path.c_str(), 0640);
    EXPECT_EQ(boot_file_octets(path.c_str(), &size), -1);
    EXPECT_EQ(boot_file_octets("/nonexistent/file", &size), -1);
    EXPECT_EQ(size, -7);
}

// --- Vendor area, reply address and message length ---------------------

TEST_F(Serve, VendorMagicChoosesTheArea)
{
    const octets zor = {'Z', 'O', 'R', 0};
    const octets rfc = {99, 130, 83, 99};
    const octets zero = {0, 0, 0, 0};
    struct row {
        octets client;
        const char *forced;  // the entry's vm=
        octets first_octets;  // of the reply's vendor area
    } rows[] = {
        {rfc, "zor", {'Z', 'O', 'R', 0, 0, 0, 0, 0}},
        {zor, "rfc1048", {99, 130, 83, 99, 255, 0, 0, 0}},
        {zero, nullptr, {0, 0, 0, 0, 7, 7, 7, 7}},
        {{1, 2, 3, 4}, nullptr, {1, 2, 3, 4, 7, 7, 7, 7}},
    };
    for (const auto &r : rows) {
        // A name with a dot first gets no class mask, so the area holds
        // only what the magic brings.
        database(host(".ws1", "10.0.0.5", r.forced ? "vm=" + std::string(r.forced) + ":" : ""));
        std::memset(message->vend, 7, vend_size);
        std::memcpy(message->vend, r.client.data(), 4);
        serve();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(octets(reply().vend, reply().vend + 8), r.first_octets);
    }
}

TEST_F(Serve, ReplyAddressAndBootServer)
{
    database(host("ws1", "10.0.0.5", "ra=10.0.0.77:sa=10.0.0.3:"));
    message->giaddr = inet_addr("10.0.0.254");
    serve();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dotted(sent[0].to.sin_addr.s_addr), "10.0.0.77");
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 68);
    EXPECT_TRUE(arps.empty());
    EXPECT_EQ(dotted(reply().siaddr), "10.0.0.3");
    EXPECT_EQ(interface_queries, 0);
}

TEST_F(Serve, LongRequestAnsweredWithItsLength)
{
    database(host("ws1", "10.0.0.5"));
    request_length = 548;
    for (int i = 300; i < 548; i++)
        buffer[i] = static_cast<std::uint8_t>(i);
    std::memcpy(message->vend, vm_rfc1048, 4);
    serve();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].data.size(), 548u);
    for (int i = 300; i < 548; i++)
        ASSERT_EQ(sent[0].data[i], static_cast<std::uint8_t>(i)) << i;
}

TEST_F(Serve, ShortDhcpMessageIsTakenAndNothingOfAnEarlierOneShows)
{
    database(host("ws1", "10.0.0.5", "sm=255.255.255.0:"));
    // An earlier, longer datagram left its octets in the buffer.
    std::memset(buffer + 240, 0xEE, sizeof buffer - 240);
    const octets discover = {99, 130, 83, 99, 53, 1, 1, 255};
    std::memcpy(message->vend, discover.data(), discover.size());
    struct row {
        int length;
        bool answered;
    };
    for (row r : {row{243, false}, row{244, true}}) {
        request_length = r.length;
        checked_request checked;
        sent.clear();
        if (make_request(buffer, request_length, sockaddr_in{}, 0, &checked) == 0)
            serve_request(checked);
        ASSERT_EQ(sent.size(), r.answered ? 1u : 0u) << r.length;
    }
    const octets &data = sent[0].data;
    ASSERT_GE(data.size(), 300u);
    EXPECT_EQ(std::count(data.begin(), data.end(), 0xEE), 0);
    // A plain BOOTP message keeps its 300-octet minimum.
    fresh_request();
    std::memcpy(message->vend, vm_rfc1048, 4);
    request_length = 299;
    checked_request checked;
    EXPECT_EQ(make_request(buffer, request_length, sockaddr_in{}, 0, &checked), -1);
}

// Each request is counted once, under the one outcome it had.
TEST_F(Serve, CountsEachRequestByItsOutcome)
{
    database(host("ws1", "10.0.0.5", "sm=255.255.255.0:"));
    counts = {};
    const octets unknown_hw = {0x08, 0x00, 0x20, 0x99, 0x99, 0x99};
    const struct {
        const char *what;
        octets hw;
        octets vend;
        std::uint64_t server_counts::*counted;
    } rows[] = {
        {"BOOTP", ether, {}, &server_counts::bootp_replies},
        {"unknown", unknown_hw, {}, &server_counts::unknown},
        {"DISCOVER", ether, {99, 130, 83, 99, 53, 1, 1, 255}, &server_counts::offers},
        {"INFORM", ether, {99, 130, 83, 99, 53, 1, 8, 255}, &server_counts::acks},
        {"REQUEST elsewhere", ether, {99, 130, 83, 99, 53, 1, 3, 50, 4, 10, 0, 0, 9, 255},
         &server_counts::naks},
        {"RELEASE", ether, {99, 130, 83, 99, 53, 1, 7, 255}, &server_counts::ignored},
        {"type 9", ether, {99, 130, 83, 99, 53, 1, 9, 255}, &server_counts::refused},
        {"two message types", ether, {99, 130, 83, 99, 53, 1, 1, 53, 1, 3, 255},
         &server_counts::refused},
        {"REQUEST naming no address", ether, {99, 130, 83, 99, 53, 1, 3, 255},
         &server_counts::naks},
    };
    std::uint64_t requests = 0;
    for (const auto &r : rows) {
        fresh_request(r.hw);
        if (!r.vend.empty())
            set_vend(r.vend);
        const server_counts before = counts;
        serve();
        EXPECT_EQ(counts.requests, ++requests) << r.what;
        EXPECT_EQ(counts.*r.counted, before.*r.counted + 1) << r.what;
        // Nothing else moved but the request count and this outcome.
        server_counts others = counts;
        others.requests = before.requests;
        others.*r.counted = before.*r.counted;
        // A client new to the unknown-client table is counted there too.
        if (r.counted == &server_counts::unknown) {
            EXPECT_EQ(others.unknown_first_heard, before.unknown_first_heard + 1) << r.what;
        }
        others.unknown_first_heard = before.unknown_first_heard;
        EXPECT_EQ(std::memcmp(&others, &before, sizeof others), 0) << r.what;
    }
    EXPECT_EQ(replies(counts), 5u);
}

// bc=: the boot file and server by the client's architecture and class, in
// BOOTP and DHCP replies; bf= and sa= when no rule matches.
TEST_F(Serve, BootFileByArchitectureAndClass)
{
    database(".rack:td=/tftp:bf=fallback:sa=10.0.0.2:sm=255.255.255.0:"
             "bc=ipxe=boot.ipxe, bios=undionly.kpxe, efi-arm64=grubaa64.efi@10.0.0.9,"
             " \"http-x64+http=http://10.0.0.2/ipxe.efi\":\n" +
             host("ws1", "10.0.0.5", "tc=.rack:"));
    const octets pxe_class = {60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't'};
    const octets http_class = {60, 10, 'H', 'T', 'T', 'P', 'C', 'l', 'i', 'e', 'n', 't'};
    const octets ipxe_class = {77, 4, 'i', 'P', 'X', 'E'};
    auto arch = [](std::uint8_t code) { return octets{93, 2, 0, code}; };
    struct row {
        const char *what;
        std::vector<octets> options;
        bool dhcp;
        const char *file, *siaddr;
        bool http_class_back;
    } rows[] = {
        {"no option 93: the fallback", {}, false, "/tftp/fallback", "10.0.0.2", false},
        {"BIOS PXE over BOOTP", {arch(0), pxe_class}, false, "/tftp/undionly.kpxe", "10.0.0.2",
         false},
        {"iPXE on BIOS", {arch(0), ipxe_class}, true, "/tftp/boot.ipxe", "10.0.0.2", false},
        {"arm64 with its boot server", {arch(11)}, true, "/tftp/grubaa64.efi", "10.0.0.9", false},
        {"UEFI ia32: no rule", {arch(6), pxe_class}, true, "/tftp/fallback", "10.0.0.2", false},
        {"HTTP boot", {arch(16), http_class}, true, "http://10.0.0.2/ipxe.efi", "10.0.0.2", true},
        {"HTTP architecture, PXE class", {arch(16), pxe_class}, true, "/tftp/fallback",
         "10.0.0.2", false},
    };
    for (const row &r : rows) {
        fresh_request();
        octets area(vm_rfc1048, vm_rfc1048 + 4);
        if (r.dhcp)
            area.insert(area.end(), {53, 1, 1});
        for (const octets &o : r.options)
            area.insert(area.end(), o.begin(), o.end());
        area.push_back(255);
        set_vend(area);
        serve();
        ASSERT_EQ(sent.size(), 1u) << r.what;
        EXPECT_STREQ(reply().file, r.file) << r.what;
        EXPECT_EQ(dotted(reply().siaddr), r.siaddr) << r.what;
        // Option 60 in the reply: "HTTPClient" to an HTTP boot client alone.
        const octets &data = sent[0].data;
        bool http_back = false;
        for (std::size_t i = 240; i + 1 < data.size() && data[i] != 255;) {
            if (data[i] == 0) {
                i++;
                continue;
            }
            if (data[i] == 60)
                http_back = octets(data.begin() + i, data.begin() + i + 2 + data[i + 1]) ==
                            http_class;
            i += 2 + data[i + 1];
        }
        EXPECT_EQ(http_back, r.http_class_back) << r.what;
    }
    // A file the client names is kept whatever the rules say.
    fresh_request();
    set_vend({99, 130, 83, 99, 93, 2, 0, 0, 255});
    std::strcpy(message->file, "own.file");
    serve();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_STREQ(reply().file, "own.file");
}

} // namespace

namespace {

// Identify, then answer: the reply is built apart, so the request stays as it
// came whatever the answer does to sname, file and the address fields.
TEST_F(Serve, ServingLeavesTheRequestAsItCame)
{
    struct row {
        const char *what;
        octets area;
    } rows[] = {
        {"BOOTP", {99, 130, 83, 99, 255}},
        {"DHCPDISCOVER, fields overloaded", {99, 130, 83, 99, 53, 1, 1, 52, 1, 3, 255}},
        {"DHCPREQUEST for another address", {99, 130, 83, 99, 53, 1, 3, 50, 4, 10, 0, 0, 9, 255}},
    };
    for (const row &r : rows) {
        database(host("ws1", "10.0.0.5", "sm=255.255.255.0:bf=boot:"));
        set_vend(r.area);
        std::memset(message->file, 'f', 20);
        std::uint8_t before[request_buffer_size];
        std::memcpy(before, buffer, sizeof before);
        serve();
        ASSERT_EQ(sent.size(), 1u) << r.what;
        EXPECT_EQ(std::memcmp(before, buffer, sizeof before), 0) << r.what;
    }
}

} // namespace
