// The unknown-client table: what it keeps of each client, its bound under a
// flood of forged addresses, that noting costs no allocation, and the file
// SIGUSR1 writes from it.
#include "counters.h"
#include "fixtures.h"
#include "readfile.h"
#include "request.h"
#include "settings.h"
#include "unknown.h"
#include "wire.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <new>
#include <sstream>
#include <string>
#include <vector>

// Every allocation of the test program, so that a stretch of code can be
// shown to make none; the address sanitizer keeps operator new its own.
static std::atomic<std::size_t> allocations{0};
#ifdef __SANITIZE_ADDRESS__
constexpr bool counting_allocations = false;
#else
constexpr bool counting_allocations = true;
void *operator new(std::size_t size)
{
    allocations++;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
#endif

namespace {

using octets = std::vector<std::uint8_t>;

// One BOOTREQUEST with the given options after the RFC 1048 magic; the
// area may run past the 64-octet vendor field, as DHCP messages do.
struct request_maker {
    alignas(8) std::uint8_t buffer[request_buffer_size] = {};
    std::size_t length = bootp_msg_size;
    checked_request made{};

    const checked_request &make(const std::array<std::uint8_t, 6> &mac, const octets &options,
                                unsigned ifindex = 0, const char *giaddr = nullptr)
    {
        std::memset(buffer, 0, sizeof buffer);
        auto *message = reinterpret_cast<bootp_msg *>(buffer);
        message->op = BOOTREQUEST;
        message->htype = 1;
        message->hlen = 6;
        std::memcpy(message->chaddr, mac.data(), mac.size());
        if (giaddr)
            inet_pton(AF_INET, giaddr, &message->giaddr);
        std::memcpy(message->vend, vm_rfc1048, sizeof vm_rfc1048);
        std::memcpy(message->vend + sizeof vm_rfc1048, options.data(), options.size());
        length = std::max<std::size_t>(bootp_msg_size,
                                       offsetof(bootp_msg, vend) + 4 + options.size());
        EXPECT_EQ(make_request(buffer, length, sockaddr_in{}, ifindex, &made), 0);
        return made;
    }
};

octets option(std::uint8_t tag, const std::string &value)
{
    octets o(2 + value.size());
    o[0] = tag;
    o[1] = static_cast<std::uint8_t>(value.size());
    std::memcpy(o.data() + 2, value.data(), value.size());
    return o;
}

octets join(std::initializer_list<octets> parts)
{
    octets all;
    for (const octets &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    all.push_back(255);
    return all;
}

std::array<std::uint8_t, 6> mac_of(std::uint32_t n)
{
    return {0x02, 0x00, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

std::vector<const unknown_client *> newest(std::size_t limit)
{
    std::vector<const unknown_client *> out(limit);
    out.resize(newest_unknown_clients(out));
    return out;
}

std::string text_of(const unknown_text &t)
{
    return std::string(reinterpret_cast<const char *>(t.octets), t.length);
}

// An OVMF client asking through a relay agent, as it says itself.
octets firmware_options()
{
    const std::string relay =
        std::string("\x01\x06" "eth0/7", 8) + std::string("\x02\x04" "rack", 6);
    return join({{53, 1, 1},
                 {93, 2, 0, 7},
                 option(60, "PXEClient:Arch:00007:UNDI:003016"),
                 option(77, "iPXE"),
                 option(175, std::string("\x13\x01\x01", 3)),
                 option(61, std::string("\x01\x52\x54\x00\x12\x34\x56", 7)),
                 option(12, "node\"7\"\\\n"),
                 option(82, relay)});
}

TEST(UnknownClients, KeepWhatEachSaidNewestFirst)
{
    forget_unknown_clients();
    const std::uint64_t first_heard = counts.unknown_first_heard;
    request_maker r;
    note_unknown_client(r.make(mac_of(1), firmware_options(), 3, "10.1.2.1"), 1000);
    note_unknown_client(r.make(mac_of(2), join({})), 2000);
    // The first asks again, with less to say: it is the newest now, and
    // what it no longer sends is not kept.
    note_unknown_client(r.make(mac_of(1), join({{53, 1, 3}, option(60, "again")}), 4, nullptr),
                        3000);
    EXPECT_EQ(unknown_client_count(), 2u);
    EXPECT_EQ(counts.unknown_first_heard - first_heard, 2u);

    auto all = newest(10);
    ASSERT_EQ(all.size(), 2u);
    const unknown_client &a = *all[0];
    EXPECT_EQ(std::memcmp(a.chaddr, mac_of(1).data(), 6), 0);
    EXPECT_EQ(a.last_heard_ms, 3000);
    EXPECT_EQ(a.first_heard_ms, 1000);
    EXPECT_EQ(a.requests, 2u);
    EXPECT_EQ(a.dhcp_type, 3);
    EXPECT_EQ(a.ifindex, 4u);
    EXPECT_EQ(a.giaddr, 0u);
    EXPECT_EQ(text_of(a.vendor_class), "again");
    EXPECT_FALSE(a.has_arch);
    EXPECT_EQ(a.user_class.length, 0);
    EXPECT_EQ(std::memcmp(all[1]->chaddr, mac_of(2).data(), 6), 0);
    EXPECT_EQ(newest(1).size(), 1u);
    EXPECT_EQ(newest(1)[0], all[0]);

    note_unknown_client(r.make(mac_of(1), firmware_options(), 3, "10.1.2.1"), 4000);
    const unknown_client &b = *newest(1)[0];
    EXPECT_TRUE(b.has_arch);
    EXPECT_EQ(b.arch, 7);
    EXPECT_EQ(text_of(b.vendor_class), "PXEClient:Arch:00007:UNDI:003016");
    EXPECT_EQ(text_of(b.user_class), "iPXE");
    EXPECT_EQ(text_of(b.ipxe), std::string("\x13\x01\x01", 3));
    EXPECT_EQ(text_of(b.client_id), std::string("\x01\x52\x54\x00\x12\x34\x56", 7));
    EXPECT_EQ(text_of(b.host_name), "node\"7\"\\\n");
    EXPECT_EQ(text_of(b.circuit_id), "eth0/7");
    EXPECT_EQ(text_of(b.remote_id), "rack");
    EXPECT_EQ(ntohl(b.giaddr), 0x0A010201u);
    EXPECT_EQ(b.dhcp_type, 1);
}

TEST(UnknownClients, TextsAreCutAndOptionsPastTheDatagramAreNotRead)
{
    forget_unknown_clients();
    request_maker r;
    note_unknown_client(r.make(mac_of(1), join({option(60, std::string(200, 'v'))})), 1);
    EXPECT_EQ(text_of(newest(1)[0]->vendor_class), std::string(unknown_text_size, 'v'));

    // A length that runs past what was received ends the walk.
    octets area = join({option(12, "fits")});
    area.pop_back();
    area.insert(area.end(), {60, 250, 'x'});
    const checked_request &cut = r.make(mac_of(2), area);
    checked_request shorter = cut;
    shorter.length = offsetof(bootp_msg, vend) + 4 + area.size();
    note_unknown_client(shorter, 2);
    EXPECT_EQ(text_of(newest(1)[0]->host_name), "fits");
    EXPECT_EQ(newest(1)[0]->vendor_class.length, 0);
}

TEST(UnknownClients, FloodOfForgedAddressesOnlyRollsTheTableOver)
{
    forget_unknown_clients();
    request_maker r;
    const octets options = firmware_options();
    // One client that keeps asking stays; the flood pushes out the rest.
    for (std::uint32_t n = 0; n < 100000; n++) {
        const checked_request &request = r.make(mac_of(n), options);
        const std::size_t made = allocations;
        note_unknown_client(request, n);
        if (counting_allocations) {
            ASSERT_EQ(allocations, made) << "noting client " << n << " allocated";
        }
        if (n % 1000 == 0)
            note_unknown_client(r.make(mac_of(0xFFFFFF), options), n);
        ASSERT_LE(unknown_client_count(), unknown_table_size);
    }
    EXPECT_EQ(unknown_client_count(), unknown_table_size);

    auto all = newest(unknown_table_size + 10);
    ASSERT_EQ(all.size(), unknown_table_size);
    EXPECT_EQ(std::memcmp(all[0]->chaddr, mac_of(99999).data(), 6), 0);
    // The newest are the last ones heard, in order; the one that asked all
    // along is among them, and the first of the flood is gone.
    bool steady = false, oldest_there = false;
    for (const unknown_client *c : all) {
        steady |= std::memcmp(c->chaddr, mac_of(0xFFFFFF).data(), 6) == 0;
        oldest_there |= std::memcmp(c->chaddr, mac_of(0).data(), 6) == 0;
    }
    EXPECT_TRUE(steady);
    EXPECT_FALSE(oldest_there);
    for (std::size_t i = 1; i < all.size(); i++)
        ASSERT_GE(all[i - 1]->last_heard_ms, all[i]->last_heard_ms);
}

std::string written(std::int64_t now_ms, std::int64_t now_wall)
{
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *stream = open_memstream(&text, &size);
    write_unknown_stream(stream, now_ms, now_wall);
    std::fclose(stream);
    std::string out(text, size);
    std::free(text);
    return out;
}

TEST(UnknownClients, FileMatchesGoldenAndItsLinesLoadAsEntries)
{
    forget_unknown_clients();
    request_maker r;
    // Interface 4000 exists nowhere, so the file names no interface.
    note_unknown_client(r.make(mac_of(1), firmware_options(), 4000, "10.1.2.1"), 10000);
    note_unknown_client(r.make(mac_of(2), {255}), 70000);
    // 2027-01-03T16:00:00Z at monotonic 100 s.
    const std::string text = written(100000, 1798992000);
    const std::string golden = CORVANE_TEST_DATA "/dump/unknown.dump";
    if (std::getenv("CORVANE_UPDATE_GOLDEN"))
        std::ofstream(golden, std::ios::binary) << text;
    std::ifstream in(golden, std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str());

    // What the file tells an operator to do: its entry lines, uncommented
    // and given an address, load without a word and find the clients.
    std::istringstream lines(text);
    std::string line, config;
    int address = 10;
    while (std::getline(lines, line)) {
        if (line.rfind("#unknown-", 0) != 0)
            continue;
        line = line.substr(1);
        line.replace(line.find("ip=?"), 4, "ip=10.9.0." + std::to_string(address++));
        config += line + "\n";
    }
    ASSERT_EQ(address, 12) << text;
    if (!thread_database().table.name_index)
        make_indexes();
    progname = "in.corvane";
    log_report_stderr(1);
    EXPECT_EQ(load(config), "");
    log_report_stderr(0);
    for (std::uint32_t n : {1u, 2u}) {
        host_entry *entry = find_by_hw(1, mac_of(n).data());
        ASSERT_NE(entry, nullptr) << n;
    }
}

} // namespace
