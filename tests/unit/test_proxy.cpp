// proxyDHCP: which requests a proxy network answers, what its replies hold,
// and where they go.
#include "proxy.h"

#include "clock.h"
#include "corvane.h"
#include "heard.h"
#include "counters.h"
#include "fixtures.h"
#include "getif.h"
#include "netboot.h"
#include "readfile.h"
#include "request.h"
#include "rfc1048.h"
#include "serve.h"
#include "settings.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using octets = std::vector<std::uint8_t>;

TEST(ProxyChoice, OnlyPxeAndHttpBootClientsAndOnlyTheirAsks)
{
    const struct {
        std::uint8_t type;
        std::uint8_t classes;
        bool boot_server_port;
        std::uint8_t reply;
    } cases[] = {
        {DHCPDISCOVER, class_pxe, false, DHCPOFFER},
        {DHCPDISCOVER, class_http, false, DHCPOFFER},
        {DHCPDISCOVER, class_pxe | class_ipxe, false, DHCPOFFER},
        {DHCPDISCOVER, 0, false, 0},           // a plain DHCP client
        {DHCPDISCOVER, class_ipxe, false, 0},  // iPXE's class alone is no PXE client
        {0, class_pxe, false, 0},              // BOOTP
        {DHCPREQUEST, class_pxe, false, 0},    // the address server's: no ACK, no NAK
        {DHCPINFORM, class_pxe, false, 0},
        {DHCPDECLINE, class_pxe, false, 0},
        {DHCPRELEASE, class_pxe, false, 0},
        {DHCPREQUEST, class_pxe, true, DHCPACK},
        {DHCPINFORM, class_pxe, true, DHCPACK},
        {DHCPREQUEST, 0, true, 0},
        {DHCPDISCOVER, class_pxe, true, 0},
        {DHCPDECLINE, class_pxe, true, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(choose_proxy_reply(c.type, c.classes, c.boot_server_port), c.reply)
            << int(c.type) << " classes " << int(c.classes) << " port 4011 "
            << c.boot_server_port;
}

// The options of a reply, by tag, from the vendor area on.
std::map<int, octets> options_of(const std::uint8_t *data, std::size_t length,
                                 std::vector<int> *order = nullptr)
{
    std::map<int, octets> found;
    for_each_option({data + 240, length - 240}, [&](std::uint8_t tag, std::span<const std::uint8_t> v) {
        found[tag] = octets(v.begin(), v.end());
        if (order)
            order->push_back(tag);
    });
    return found;
}

octets text(const char *t)
{
    return octets(t, t + std::strlen(t));
}

struct ProxyOptions : testing::Test {
    alignas(8) std::uint8_t reply[request_buffer_size] = {};
    dhcp_request request{};
    std::uint8_t classes = 0;
    const in_addr_t server = inet_addr("192.168.79.1");
    void SetUp() override { request.reply_limit = dhcp_reply_max; }
};

TEST_F(ProxyOptions, PxeOfferEchoesAndTellsToTakeTheFile)
{
    classes = class_pxe;
    request.has_machine_id = true;
    request.machine_id_length = 17;
    for (std::uint8_t i = 0; i < 17; i++)
        request.machine_id[i] = i;
    request.has_client_id = true;
    request.client_id_length = 7;
    std::memcpy(request.client_id, "\x01\x52\x54\x00\x12\x34\x56", 7);
    request.has_relay_info = true;  // not relayed back: to_relay is false
    request.relay_info_length = 3;
    std::memcpy(request.relay_info, "\x01\x01x", 3);
    std::size_t length = write_proxy_options(reply, request, classes, DHCPOFFER, server, false);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(octets(reply + 236, reply + 240), octets(vm_rfc1048, vm_rfc1048 + 4));
    std::vector<int> order;
    auto o = options_of(reply, length, &order);
    EXPECT_EQ(order, (std::vector<int>{53, 54, 60, 97, 61, 43}));
    EXPECT_EQ(o[53], octets{DHCPOFFER});
    EXPECT_EQ(o[54], (octets{192, 168, 79, 1}));
    EXPECT_EQ(o[60], text("PXEClient"));
    EXPECT_EQ(o[97].size(), 17u);
    EXPECT_EQ(o[97][16], 16);
    EXPECT_EQ(o[61], (octets{1, 0x52, 0x54, 0, 0x12, 0x34, 0x56}));
    // PXE_DISCOVERY_CONTROL: bit 3, take this boot file.
    EXPECT_EQ(o[43], (octets{6, 1, 8, 255}));
    // No lease, no address, nothing else.
    EXPECT_FALSE(o.count(51));
    EXPECT_FALSE(o.count(1));
    for (std::size_t i = 240 + 3 + 6 + 11 + 19 + 9 + 6 + 1; i < length; i++)
        ASSERT_EQ(reply[i], 0) << i;
}

TEST_F(ProxyOptions, HttpClientGetsItsClassAndNoPxeOptions)
{
    classes = class_http;
    std::size_t length = write_proxy_options(reply, request, classes, DHCPACK, server, false);
    std::vector<int> order;
    auto o = options_of(reply, length, &order);
    EXPECT_EQ(order, (std::vector<int>{53, 54, 60}));
    EXPECT_EQ(o[60], text("HTTPClient"));
}

TEST_F(ProxyOptions, RelayInformationGoesBackLastToTheRelayAndWhatCannotFitSendsNothing)
{
    classes = class_pxe;
    request.has_relay_info = true;
    request.relay_info_length = 6;
    std::memcpy(request.relay_info, "\x01\x04" "eth1", 6);
    std::vector<int> order;
    std::size_t length = write_proxy_options(reply, request, classes, DHCPOFFER, server, true);
    auto o = options_of(reply, length, &order);
    EXPECT_EQ(order.back(), 82);
    EXPECT_EQ(o[82], text("\x01\x04" "eth1"));

    // A client identifier and relay information of 255 octets each do not
    // fit a 300-octet reply: no reply rather than one cut short.
    request.reply_limit = dhcp_reply_min;
    request.has_client_id = true;
    request.client_id_length = 255;
    request.relay_info_length = 255;
    EXPECT_EQ(write_proxy_options(reply, request, classes, DHCPOFFER, server, true), 0u);
    // A client that takes 1000 octets (option 57) gets them both.
    request.reply_limit = 1000;
    EXPECT_EQ(write_proxy_options(reply, request, classes, DHCPOFFER, server, true),
              240u + 3 + 6 + 11 + 257 + 6 + 257 + 1);
}

// The server's interface: 192.168.79.1 on index 2, 10.0.0.1 on index 3.
int two_interfaces(std::vector<interface_record> &records)
{
    records.clear();
    const struct {
        const char *name, *address;
        unsigned index;
    } rows[] = {{"tap0", "192.168.79.1", 2}, {"veth0", "10.0.0.1", 3}};
    for (const auto &row : rows) {
        interface_record record{};
        std::strcpy(record.name, row.name);
        record.index = row.index;
        record.address = inet_addr(row.address);
        record.netmask = inet_addr("255.255.255.0");
        records.push_back(record);
    }
    return 0;
}

constexpr int bootp_socket = 5, pxe_socket = 6;

const char proxy_table[] =
    "..net79:ip=192.168.79.0:sm=255.255.255.0:px:sa=192.168.79.1:"
    "bc=ipxe=boot.ipxe, bios=undionly.kpxe, efi-x64=ipxe.efi, efi-arm64=grubaa64.efi:\n"
    // A machine of its own on the proxy network, and one on a plain network.
    "special:ha=52.54.00.00.00.01:ip=192.168.79.77:bf=special.efi:sa=192.168.79.9:\n"
    "..net10:ip=10.0.0.0:sm=255.255.255.0:bf=plain.file:\n"
    "plain:ha=52.54.00.00.00.02:ip=10.0.0.5:bf=plain.file:\n";

class ProxyServe : public testing::Test {
protected:
    seam_hooks hooks;
    alignas(8) std::uint8_t buffer[request_buffer_size];
    std::size_t length = 0;

    void SetUp() override
    {
        clear_database();
        record_replies();
        forget_interface_list();
        interface_query_hook = two_interfaces;
        observe_system_log();
        std::strcpy(my_hostname, "server");
        my_addr = inet_addr("192.168.79.1");
        server_socket = bootp_socket;
        boot_server_socket = pxe_socket;
        counts = {};
        std::string err = load(proxy_table);
        ASSERT_EQ(err.find("in entry named"), std::string::npos) << err;
    }
    void TearDown() override
    {
        clear_database();
        server_socket = -1;
        boot_server_socket = -1;
    }

    // A DHCP request of type from hardware address ...00.last with these
    // options after option 53.
    void build(std::uint8_t type, std::uint8_t last, const octets &options)
    {
        std::memset(buffer, 0, sizeof buffer);
        auto *m = reinterpret_cast<bootp_msg *>(buffer);
        m->op = BOOTREQUEST;
        m->htype = 1;
        m->hlen = 6;
        m->xid = htonl(0x50584531);
        const std::uint8_t hw[] = {0x52, 0x54, 0, 0, 0, last};
        std::memcpy(m->chaddr, hw, sizeof hw);
        octets area(vm_rfc1048, vm_rfc1048 + 4);
        area.insert(area.end(), {53, 1, type});
        area.insert(area.end(), options.begin(), options.end());
        area.push_back(255);
        std::memcpy(buffer + 236, area.data(), area.size());
        length = std::max<std::size_t>(300, 236 + area.size());
    }
    bootp_msg &message() { return *reinterpret_cast<bootp_msg *>(buffer); }

    // Serves the request as heard on interface ifindex (port 67), or from
    // from:port on the boot server port.
    void serve(unsigned ifindex, const char *from = nullptr, std::uint16_t port = 4011)
    {
        sent.clear();
        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        if (from) {
            sender.sin_addr.s_addr = inet_addr(from);
            sender.sin_port = htons(port);
        }
        checked_request request;
        ASSERT_EQ(make_request(buffer, length, sender, ifindex, &request), 0);
        request.boot_server_port = from != nullptr;
        serve_request(request);
    }
    const bootp_msg &reply() const
    {
        return *reinterpret_cast<const bootp_msg *>(sent.at(0).data.data());
    }
    std::map<int, octets> reply_options() const
    {
        return options_of(sent.at(0).data.data(), sent.at(0).data.size());
    }
};

std::string dotted(in_addr_t a)
{
    in_addr x{};
    x.s_addr = a;
    return inet_ntoa(x);
}

octets vendor_class(const char *t)
{
    const std::string option = std::string{char(60), char(std::strlen(t))} + t;
    return octets(option.begin(), option.end());
}

octets with(std::initializer_list<octets> parts)
{
    octets all;
    for (const octets &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const octets pxe_x64 = with({vendor_class("PXEClient:Arch:00007:UNDI:003016"), {93, 2, 0, 7}});
const octets machine_id = {97, 17, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(ProxyServe, DiscoverOnAProxyNetworkGetsAnOfferOfNoAddressWithTheRulesFile)
{
    const struct {
        const char *what;
        std::uint8_t last;
        octets options;
        const char *file, *siaddr;
    } rows[] = {
        {"UEFI x86-64 PXE", 9, with({pxe_x64, machine_id}), "ipxe.efi", "192.168.79.1"},
        {"BIOS PXE", 9, with({vendor_class("PXEClient:Arch:00000:UNDI:002001"), {93, 2, 0, 0}}),
         "undionly.kpxe", "192.168.79.1"},
        {"iPXE", 9, with({pxe_x64, {77, 4, 'i', 'P', 'X', 'E'}}), "boot.ipxe", "192.168.79.1"},
        {"arm64", 9, with({vendor_class("PXEClient:Arch:00011:UNDI:003000"), {93, 2, 0, 11}}),
         "grubaa64.efi", "192.168.79.1"},
        {"own entry by hardware address", 1, pxe_x64, "special.efi", "192.168.79.9"},
    };
    for (const auto &r : rows) {
        build(DHCPDISCOVER, r.last, r.options);
        serve(2);
        ASSERT_EQ(sent.size(), 1u) << r.what;
        const bootp_msg &m = reply();
        EXPECT_EQ(m.op, BOOTREPLY);
        EXPECT_EQ(m.yiaddr, 0u) << r.what;
        EXPECT_EQ(m.ciaddr, 0u);
        EXPECT_STREQ(m.file, r.file) << r.what;
        EXPECT_EQ(dotted(m.siaddr), r.siaddr) << r.what;
        auto o = reply_options();
        EXPECT_EQ(o[53], octets{DHCPOFFER});
        EXPECT_EQ(o[54], (octets{192, 168, 79, 1}));
        EXPECT_EQ(o[60], text("PXEClient"));
        EXPECT_EQ(o[43], (octets{6, 1, 8, 255}));
        // Option 97 only as the client sent it.
        const bool sent_97 = r.options.size() >= machine_id.size() &&
                             octets(r.options.end() - machine_id.size(), r.options.end()) ==
                                 machine_id;
        EXPECT_EQ(o.count(97) == 1, sent_97) << r.what;
        if (sent_97) {
            EXPECT_EQ(o[97], octets(machine_id.begin() + 2, machine_id.end()));
        }
        EXPECT_FALSE(o.count(51));
        // Broadcast on the network it was heard on, from the port 67 socket.
        EXPECT_EQ(sent[0].to.sin_addr.s_addr, htonl(INADDR_BROADCAST)) << r.what;
        EXPECT_EQ(ntohs(sent[0].to.sin_port), 68);
        EXPECT_EQ(sent[0].ifindex, 2);
        EXPECT_EQ(sent[0].socket, bootp_socket);
    }
    EXPECT_EQ(counts.offers, 5u);
    EXPECT_TRUE(arps.empty());
}

TEST_F(ProxyServe, ARelayedDiscoverBelongsToTheRelaysNetwork)
{
    build(DHCPDISCOVER, 9, with({pxe_x64, {82, 3, 1, 1, 'x'}}));
    message().giaddr = inet_addr("192.168.79.254");
    serve(3);  // heard on the other interface, from the relay
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to.sin_addr.s_addr, inet_addr("192.168.79.254"));
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 67);
    EXPECT_EQ(reply_options()[82], (octets{1, 1, 'x'}));
    EXPECT_EQ(reply().yiaddr, 0u);
}

TEST_F(ProxyServe, NothingButBootOffersOnAProxyNetworkAndNothingNewElsewhere)
{
    const struct {
        const char *what;
        std::uint8_t type, last;
        octets options;
        unsigned ifindex;
    } silent[] = {
        {"a plain DHCP client", DHCPDISCOVER, 9, {}, 2},
        {"a plain DHCP client with an entry", DHCPDISCOVER, 1, {}, 2},
        {"a PXE client asking the address server for its address", DHCPREQUEST, 9,
         with({pxe_x64, {50, 4, 192, 168, 79, 120}, {54, 4, 192, 168, 79, 2}}), 2},
        {"a PXE client asking for an address that is not its entry's", DHCPREQUEST, 1,
         with({pxe_x64, {50, 4, 192, 168, 79, 120}}), 2},
        {"a PXE DHCPINFORM on port 67", DHCPINFORM, 9, pxe_x64, 2},
        {"a PXE DHCPDECLINE", DHCPDECLINE, 1, with({pxe_x64, {50, 4, 192, 168, 79, 77}}), 2},
        {"a PXE client on a network without px and no entry", DHCPDISCOVER, 9, pxe_x64, 3},
        {"a PXE client on an unknown interface", DHCPDISCOVER, 9, pxe_x64, 0},
    };
    for (const auto &s : silent) {
        build(s.type, s.last, s.options);
        serve(s.ifindex);
        EXPECT_TRUE(sent.empty()) << s.what;
    }
    EXPECT_EQ(counts.naks, 0u);
    // A plain network answers as it always did.
    build(DHCPDISCOVER, 2, pxe_x64);
    serve(3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dotted(reply().yiaddr), "10.0.0.5");
    EXPECT_STREQ(reply().file, "plain.file");
}

TEST_F(ProxyServe, BootServerPortAcknowledgesBackToWhereTheRequestCameFrom)
{
    for (std::uint16_t port : {4011, 68}) {  // EDK2 sends from 4011, iPXE from 68
        build(DHCPREQUEST, 9, with({pxe_x64, machine_id, {43, 7, 71, 4, 0x80, 0, 0, 0, 255}}));
        message().ciaddr = inet_addr("192.168.79.120");
        serve(2, "192.168.79.120", port);
        ASSERT_EQ(sent.size(), 1u) << port;
        EXPECT_EQ(sent[0].socket, pxe_socket);
        EXPECT_EQ(sent[0].to.sin_addr.s_addr, inet_addr("192.168.79.120"));
        EXPECT_EQ(ntohs(sent[0].to.sin_port), port);
        EXPECT_EQ(sent[0].source, inet_addr("192.168.79.1"));
        const bootp_msg &m = reply();
        EXPECT_EQ(m.yiaddr, 0u);
        EXPECT_EQ(dotted(m.ciaddr), "192.168.79.120");
        EXPECT_STREQ(m.file, "ipxe.efi");
        auto o = reply_options();
        EXPECT_EQ(o[53], octets{DHCPACK});
        EXPECT_EQ(o[60], text("PXEClient"));
        EXPECT_EQ(o[97].size(), 17u);
        EXPECT_EQ(o[43], (octets{6, 1, 8, 255}));
    }
    // iPXE's script the same way.
    build(DHCPREQUEST, 9, with({pxe_x64, {77, 4, 'i', 'P', 'X', 'E'}, {175, 3, 0xb1, 1, 1}}));
    message().ciaddr = inet_addr("192.168.79.121");
    serve(2, "192.168.79.121", 68);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_STREQ(reply().file, "boot.ipxe");
}

TEST_F(ProxyServe, BootServerPortAnswersOnlyOneHostOfAProxyNetwork)
{
    const struct {
        const char *what;
        std::uint8_t type;
        octets options;
        const char *ciaddr, *from;
        std::uint16_t port;
    } silent[] = {
        {"a plain DHCP client", DHCPREQUEST, {}, "192.168.79.120", "192.168.79.120", 4011},
        {"a DHCPDISCOVER", DHCPDISCOVER, pxe_x64, "0.0.0.0", "192.168.79.120", 4011},
        {"from a network without px", DHCPREQUEST, pxe_x64, "10.0.0.7", "10.0.0.7", 4011},
        {"ciaddr another host's", DHCPREQUEST, pxe_x64, "192.168.79.99", "192.168.79.120", 4011},
        {"from the network's broadcast address", DHCPREQUEST, pxe_x64, "0.0.0.0",
         "192.168.79.255", 4011},
        {"from port 0", DHCPREQUEST, pxe_x64, "192.168.79.120", "192.168.79.120", 0},
        {"from no address", DHCPREQUEST, pxe_x64, "0.0.0.0", "0.0.0.0", 68},
    };
    for (const auto &s : silent) {
        build(s.type, 9, s.options);
        message().ciaddr = inet_addr(s.ciaddr);
        serve(2, s.from, s.port);
        EXPECT_TRUE(sent.empty()) << s.what;
    }
    EXPECT_EQ(counts.naks, 0u);
}

TEST_F(ProxyServe, AFileWithoutPxAnswersAsBefore)
{
    // The same hosts, the network unmarked: the entry's address and file.
    clear_database();
    std::string table = proxy_table;
    table.erase(table.find(":px:"), 3);
    load(table);
    build(DHCPDISCOVER, 1, pxe_x64);
    serve(2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dotted(reply().yiaddr), "192.168.79.77");
    EXPECT_STREQ(reply().file, "special.efi");
    // And the boot server port says nothing at all.
    build(DHCPREQUEST, 9, pxe_x64);
    message().ciaddr = inet_addr("192.168.79.120");
    serve(2, "192.168.79.120", 4011);
    EXPECT_TRUE(sent.empty());
}

// Datagrams handed to the receive seam as heard on interface 2 from
// 192.168.79.120:4011, and the socket each call read.
std::vector<octets> to_receive;
std::vector<int> read_from;
int hand_out(int socket, mmsghdr *messages, unsigned count)
{
    read_from.push_back(socket);
    unsigned n = 0;
    for (; n < count && n < to_receive.size(); n++) {
        msghdr &header = messages[n].msg_hdr;
        std::memcpy(header.msg_iov[0].iov_base, to_receive[n].data(), to_receive[n].size());
        messages[n].msg_len = static_cast<unsigned>(to_receive[n].size());
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr("192.168.79.120");
        from.sin_port = htons(4011);
        std::memcpy(header.msg_name, &from, sizeof from);
        cmsghdr *c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = 2;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        header.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    }
    to_receive.clear();
    return static_cast<int>(n);
}

TEST_F(ProxyServe, BootServerPortTakesRequestsAloneAndLeavesNoneForOthersToAnswer)
{
    receive_batch_hook = hand_out;
    read_from.clear();
    // A plain client's request there gets no answer, and no reply from
    // elsewhere may be passed on as its answer; a reply sent there is no
    // request at all.
    build(DHCPREQUEST, 9, {});
    message().ciaddr = inet_addr("192.168.79.120");
    octets plain(buffer, buffer + length);
    build(DHCPREQUEST, 9, pxe_x64);
    message().op = BOOTREPLY;
    octets reply(buffer, buffer + length);
    build(DHCPREQUEST, 9, pxe_x64);
    message().ciaddr = inet_addr("192.168.79.120");
    octets pxe(buffer, buffer + length);
    to_receive = {plain, reply, pxe};
    sent.clear();
    serve_receive_batch(pxe_socket);
    EXPECT_EQ(read_from, std::vector<int>{pxe_socket});
    EXPECT_EQ(counts.refused, 1u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].socket, pxe_socket);
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 4011);
    const std::uint8_t hw[] = {0x52, 0x54, 0, 0, 0, 9};
    EXPECT_FALSE(claim_heard_request(htonl(0x50584531), hw, 6, 2, monotonic_ms()));
}

TEST(ProxySymbol, PxIsASwitchThatTemplatesPassOn)
{
    load(".proxy:px:\n"
         "..net79:ip=192.168.79.0:sm=255.255.255.0:tc=.proxy:bf=x:\n"
         "..net80:ip=192.168.80.0:sm=255.255.255.0:tc=.proxy:px@:bf=x:\n");
    EXPECT_TRUE(has(named("..net79"), F_proxy));
    EXPECT_FALSE(has(named("..net80"), F_proxy));
    EXPECT_TRUE(has_proxy_networks());
    EXPECT_NE(load("..net79:ip=192.168.79.0:px=1:\n").find("bad syntax"), std::string::npos);
    clear_database();
    EXPECT_FALSE(has_proxy_networks());
}

}  // namespace
