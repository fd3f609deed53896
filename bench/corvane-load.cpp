// corvane-load: a BOOTP load generator that poses as a relay agent.
//
// It binds UDP port 67 on its own address G, sends plain 300-octet
// BOOTREQUESTs with giaddr G and the RFC 1048 magic (and no DHCP message
// type), and receives the replies at G:67, so any BOOTP server that answers
// relayed requests can be measured with it.
//
// Clients are numbered 0 .. N-1. Unless a map file names them, client i has
//   hardware address 02:00:00:XX:YY:ZZ, with XX YY ZZ the 24-bit index i,
//                    most significant octet first (i below 2^24),
//   address          the base address (-a) plus i,
//   host name        the prefix (-p, default "h") followed by i in decimal.
// A map file (-f) holds one client a line: "hwaddr ip [hostname]"; the
// hardware address is six hexadecimal octets, optionally separated by ':',
// '.' or '-'. Blank lines and lines starting with '#' are skipped.
//
// Modes: closed loop with K requests outstanding (-k K, throughput; -k 1 is
// the latency mode), or -w: ask for one client (-F, default the last) every
// few milliseconds until a correct reply arrives, which times server start-up.
// Or -r MS: paced, one request every MS milliseconds for -t seconds with
// up to -k outstanding, which shows how long a server goes without a
// correct reply (gap_ms, the longest time between two of them) while it is
// made to reload.
// A request unanswered after the time-out (-T) counts as lost and is not
// sent again; its slot goes on with a new request.

#include "corvane.h"
#include "rfc1048.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "arguments.h"

namespace {

constexpr std::size_t batch_size = 64;          // datagrams per sendmmsg/recvmmsg call
constexpr std::size_t reply_room = 1536;        // receive room per datagram
constexpr std::size_t max_outstanding = 65536;  // slot index lives in the low 16 bits of xid
constexpr std::size_t max_bad_shown = 10;       // bad replies described on stderr

struct client {
    std::array<std::uint8_t, 6> hw;
    in_addr_t ip;       // network order
    std::string name;
};

struct expectations {
    bool mask = false, router = false, dns = false, file = false, host_name = false,
         siaddr = false;
    in_addr_t mask_value = 0, siaddr_value = 0;
    std::vector<in_addr_t> router_list, dns_list;
    std::string file_value;
};

struct settings {
    in_addr_t local = 0;        // G, our relay address
    in_addr_t server = 0;
    std::uint16_t local_port = 67, server_port = 67;
    std::uint32_t clients = 1000;
    in_addr_t base = 0;         // host order
    std::string prefix = "h";
    std::string map_file;
    std::size_t outstanding = 64;
    std::uint64_t count = 0;    // 0: no bound by count
    double seconds = 10.0;
    double timeout = 1.0;
    bool wait_mode = false;
    long wait_client = -1;      // -1: the last one
    std::int64_t since_ns = 0;  // CLOCK_REALTIME origin for the wait mode's figure
    std::string since_file;     // file holding since_ns, read when the wait ends
    bool verbose = false;
    bool in_order = false;      // clients in turn instead of at random
    double pace_ms = 0;         // -r: one request every this many milliseconds
    expectations expect;
};

struct slot {
    std::uint32_t xid = 0;
    std::uint32_t client = 0;
    std::int64_t sent_ns = 0;
    bool busy = false;
};

struct counters {
    std::uint64_t sent = 0, replies = 0, bad = 0, lost = 0, late = 0, send_errors = 0;
    std::uint64_t bad_shown = 0;
};

std::int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t realtime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(2);
}

[[noreturn]] void usage()
{
    std::fputs(
        "usage: corvane-load -l local-addr -s server-addr [options]\n"
        "  -l addr     own (relay) address G; requests carry giaddr G, replies come to G:67\n"
        "  -s addr     server address (port 67)\n"
        "  -P port     local port (67)           -S port   server port (67)\n"
        "  -n N        clients 0..N-1 (1000)     -a addr   address of client 0 (10.1.0.0)\n"
        "  -p text     host name prefix (h)      -f file   map file: hwaddr ip [hostname]\n"
        "  -k K        requests outstanding (64); 1 gives the latency figures\n"
        "  -c count    stop after this many requests   -t sec  stop after this time (10)\n"
        "  -T sec      a request unanswered this long is lost (1)\n"
        "  -R          ask for the clients in turn (0, 1, ..) instead of at random\n"
        "  -w          start-up mode: ask for one client until a correct reply arrives\n"
        "  -r ms       paced mode: one request every ms milliseconds; reports the\n"
        "              longest time between two correct replies (gap_ms)\n"
        "  -F index    the client asked for by -w (the last)\n"
        "  -o ns       -w: report the time since this CLOCK_REALTIME instant (ns)\n"
        "  -O file     -w: read that instant from this file once the reply is in\n"
        "  -v          describe bad replies on standard error\n"
        "checks beyond op, xid, chaddr and yiaddr:\n"
        "  --mask A --router A[,A..] --dns A[,A..] --file NAME --siaddr A --hostname\n",
        stderr);
    std::exit(2);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hw(std::string_view text, std::array<std::uint8_t, 6> &hw)
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < hw.size(); n++) {
        if (n > 0 && i < text.size() && (text[i] == ':' || text[i] == '.' || text[i] == '-'))
            i++;
        if (i + 2 > text.size())
            return false;
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        hw[n] = std::uint8_t(hi * 16 + lo);
        i += 2;
    }
    return i == text.size();
}

std::vector<client> make_clients(const settings &s)
{
    std::vector<client> list;
    if (!s.map_file.empty()) {
        std::ifstream in(s.map_file);
        if (!in)
            die(s.map_file.c_str());
        std::string line;
        unsigned number = 0;
        while (std::getline(in, line)) {
            number++;
            std::istringstream words(line);
            std::string hw, ip, name;
            if (!(words >> hw) || hw[0] == '#')
                continue;
            client c;
            in_addr a;
            if (!(words >> ip) || !parse_hw(hw, c.hw) || inet_pton(AF_INET, ip.c_str(), &a) != 1) {
                std::fprintf(stderr, "corvane-load: %s:%u: expected \"hwaddr ip [hostname]\"\n",
                             s.map_file.c_str(), number);
                std::exit(2);
            }
            c.ip = a.s_addr;
            words >> c.name;
            list.push_back(std::move(c));
        }
    } else {
        if (s.clients > (1u << 24)) {
            std::fputs("corvane-load: at most 2^24 derived clients\n", stderr);
            std::exit(2);
        }
        list.resize(s.clients);
        for (std::uint32_t i = 0; i < s.clients; i++) {
            client &c = list[i];
            c.hw = {0x02, 0x00, 0x00, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
            c.ip = htonl(s.base + i);
            c.name = s.prefix + std::to_string(i);
        }
    }
    if (list.empty()) {
        std::fputs("corvane-load: no clients\n", stderr);
        std::exit(2);
    }
    return list;
}

void build_request(std::uint8_t *out, const client &c, std::uint32_t xid, in_addr_t giaddr)
{
    std::memset(out, 0, bootp_msg_size);
    auto *m = reinterpret_cast<bootp_msg *>(out);
    m->op = BOOTREQUEST;
    m->htype = 1;
    m->hlen = 6;
    m->hops = 1;
    m->xid = htonl(xid);
    m->giaddr = giaddr;
    std::memcpy(m->chaddr, c.hw.data(), c.hw.size());
    std::memcpy(m->vend, vm_rfc1048, sizeof vm_rfc1048);
    m->vend[4] = tag_end;
}

// Finds option `tag` in the RFC 1048 area that starts at the vendor field
// and may run to the end of the datagram; empty when absent or malformed.
std::span<const std::uint8_t> find_option(std::span<const std::uint8_t> packet, std::uint8_t tag,
                                          bool *found)
{
    *found = false;
    if (packet.size() < bootp_msg_size)
        return {};
    auto area = packet.subspan(offsetof(bootp_msg, vend));
    if (!std::equal(vm_rfc1048, vm_rfc1048 + 4, area.begin()))
        return {};
    std::span<const std::uint8_t> first;
    for_each_option(area.subspan(4), [&](std::uint8_t t, std::span<const std::uint8_t> value) {
        if (t == tag && !*found) {
            *found = true;
            first = value;
        }
    });
    return first;
}

bool option_is_list(std::span<const std::uint8_t> packet, std::uint8_t tag,
                    const std::vector<in_addr_t> &want)
{
    bool found;
    auto data = find_option(packet, tag, &found);
    if (!found || data.size() != want.size() * 4)
        return false;
    return std::memcmp(data.data(), want.data(), data.size()) == 0;
}

// Text of a field or option up to its first zero octet.
std::string_view text_of(const std::uint8_t *p, std::size_t n)
{
    std::size_t len = 0;
    while (len < n && p[len] != 0)
        len++;
    return {reinterpret_cast<const char *>(p), len};
}

// The reason a reply is wrong for client c, or nullptr when it is right.
const char *check_reply(std::span<const std::uint8_t> packet, const client &c,
                        const expectations &e)
{
    if (packet.size() < bootp_msg_size)
        return "short";
    bootp_msg m;
    std::memcpy(&m, packet.data(), sizeof m);
    if (m.op != BOOTREPLY)
        return "op";
    if (std::memcmp(m.chaddr, c.hw.data(), c.hw.size()) != 0)
        return "chaddr";
    if (m.yiaddr != c.ip)
        return "yiaddr";
    if (e.siaddr && m.siaddr != e.siaddr_value)
        return "siaddr";
    if (e.file && text_of(reinterpret_cast<const std::uint8_t *>(m.file), sizeof m.file) !=
                      e.file_value)
        return "file";
    if (e.mask && !option_is_list(packet, tag_subnet_mask, {e.mask_value}))
        return "mask";
    if (e.router && !option_is_list(packet, tag_gateway, e.router_list))
        return "router";
    if (e.dns && !option_is_list(packet, tag_domain_server, e.dns_list))
        return "dns";
    if (e.host_name) {
        bool found;
        auto data = find_option(packet, tag_host_name, &found);
        if (!found || text_of(data.data(), data.size()) != c.name)
            return "hostname";
    }
    return nullptr;
}

struct io_batch {
    std::vector<std::uint8_t> room;
    std::array<mmsghdr, batch_size> headers{};
    std::array<iovec, batch_size> vectors{};
    std::array<sockaddr_in, batch_size> peers{};

    io_batch() : room(batch_size * reply_room)
    {
        for (std::size_t i = 0; i < batch_size; i++) {
            vectors[i] = {room.data() + i * reply_room, reply_room};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

struct generator {
    settings s;
    std::vector<client> clients;
    int sock = -1;
    sockaddr_in to{};
    std::vector<slot> slots;
    std::uint32_t generation = 1;
    std::uint64_t rng = 0x9e3779b97f4a7c15ull;
    counters count;
    std::vector<std::uint32_t> rtt_ns;  // one per correct reply
    io_batch out, in;
    std::size_t pending = 0;            // requests staged in `out`
    std::size_t busy = 0;               // slots waiting for a reply
    // Requests given up as lost (or, in the start-up mode, superseded by a
    // later attempt), with their client, so that a late answer is told from
    // a bogus one.
    std::unordered_map<std::uint32_t, std::uint32_t> given_up;
    std::uint64_t budget = 0;           // requests still to send (by count)

    std::uint32_t turn = 0;

    std::uint32_t next_client()
    {
        if (s.in_order) {
            std::uint32_t who = turn;
            turn = turn + 1 == clients.size() ? 0 : turn + 1;
            return who;
        }
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return std::uint32_t(rng % clients.size());
    }

    void stage(std::size_t index, std::uint32_t who, std::int64_t t)
    {
        slot &sl = slots[index];
        sl.xid = (generation++ << 16) | std::uint32_t(index);
        if ((sl.xid >> 16) == 0)  // keep xid 0 out, it looks like "none"
            sl.xid = (generation++ << 16) | std::uint32_t(index);
        sl.client = who;
        sl.sent_ns = t;
        sl.busy = true;
        busy++;
        build_request(out.room.data() + pending * reply_room, clients[who], sl.xid, s.local);
        out.vectors[pending].iov_len = bootp_msg_size;
        out.headers[pending].msg_hdr.msg_name = &to;
        out.headers[pending].msg_hdr.msg_namelen = sizeof to;
        pending++;
        count.sent++;
        if (budget)
            budget--;
        if (pending == batch_size)
            flush();
    }

    void flush()
    {
        std::size_t done = 0;
        while (done < pending) {
            int n = sendmmsg(sock, out.headers.data() + done, unsigned(pending - done), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == ENOBUFS) {
                    pollfd p{sock, POLLOUT, 0};
                    poll(&p, 1, 10);
                    continue;
                }
                // The request is gone; its slot times out and counts it lost.
                count.send_errors++;
                done++;
                continue;
            }
            done += std::size_t(n);
        }
        pending = 0;
    }

    void show_bad(const char *why, std::span<const std::uint8_t> packet)
    {
        count.bad++;
        if (!s.verbose || count.bad_shown >= max_bad_shown)
            return;
        count.bad_shown++;
        std::uint32_t xid = 0;
        if (packet.size() >= 8) {
            std::memcpy(&xid, packet.data() + 4, 4);
            xid = ntohl(xid);
        }
        std::fprintf(stderr, "corvane-load: bad reply (%s), xid %08" PRIx32 ", %zu octets\n",
                     why, xid, packet.size());
    }

    // Takes one received datagram; returns the slot it answered, or -1.
    long take_reply(std::span<const std::uint8_t> packet, std::int64_t t)
    {
        if (packet.size() < bootp_msg_size) {
            show_bad("short", packet);
            return -1;
        }
        std::uint32_t xid;
        std::memcpy(&xid, packet.data() + offsetof(bootp_msg, xid), 4);
        xid = ntohl(xid);
        std::size_t index = xid & 0xffff;
        if (index >= slots.size()) {
            show_bad("unknown xid", packet);
            return -1;
        }
        slot &sl = slots[index];
        if (!sl.busy || sl.xid != xid) {
            auto old = given_up.find(xid);
            if (old == given_up.end()) {
                show_bad("unknown xid", packet);
                return -1;
            }
            std::uint32_t who = old->second;
            given_up.erase(old);
            if (!s.wait_mode) {
                count.late++;
                return -1;
            }
            // Start-up: every attempt asks for the same client, so the
            // answer to any of them tells that the server is up.
            if (const char *why = check_reply(packet, clients[who], s.expect)) {
                show_bad(why, packet);
                return -1;
            }
            count.replies++;
            return long(index);
        }
        sl.busy = false;
        busy--;
        if (const char *why = check_reply(packet, clients[sl.client], s.expect)) {
            show_bad(why, packet);
            return long(index);
        }
        count.replies++;
        rtt_ns.push_back(std::uint32_t(std::min<std::int64_t>(t - sl.sent_ns, UINT32_MAX)));
        return long(index);
    }

    int receive(int wait_ms, std::vector<long> &answered)
    {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return 0;
        for (std::size_t i = 0; i < batch_size; i++)
            in.headers[i].msg_hdr.msg_name = nullptr;
        int n = recvmmsg(sock, in.headers.data(), batch_size, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return 0;
        std::int64_t t = now_ns();
        for (int i = 0; i < n; i++) {
            std::span<const std::uint8_t> packet(in.room.data() + std::size_t(i) * reply_room,
                                                 in.headers[std::size_t(i)].msg_len);
            long index = take_reply(packet, t);
            if (index >= 0)
                answered.push_back(index);
        }
        return n;
    }

    // Counts the requests older than the time-out as lost and frees their
    // slots; returns the slots freed.
    const std::vector<std::size_t> &give_up_older(std::int64_t t, std::int64_t timeout)
    {
        freed.clear();
        for (std::size_t i = 0; i < slots.size(); i++) {
            slot &sl = slots[i];
            if (sl.busy && t - sl.sent_ns >= timeout) {
                sl.busy = false;
                busy--;
                count.lost++;
                given_up.emplace(sl.xid, sl.client);
                freed.push_back(i);
            }
        }
        return freed;
    }
    std::vector<std::size_t> freed;

    void closed_loop()
    {
        const std::int64_t start = now_ns();
        const std::int64_t stop = start + std::int64_t(s.seconds * 1e9);
        const std::int64_t timeout = std::int64_t(s.timeout * 1e9);
        budget = s.count;
        const bool by_count = s.count != 0;
        auto may_send = [&](std::int64_t t) { return t < stop && (!by_count || budget > 0); };

        std::int64_t t = now_ns();
        for (std::size_t i = 0; i < slots.size() && may_send(t); i++)
            stage(i, next_client(), t);
        flush();

        std::vector<long> answered;
        answered.reserve(batch_size);
        std::int64_t next_sweep = t + timeout / 4;
        for (;;) {
            t = now_ns();
            if (busy == 0 && !may_send(t))
                break;
            answered.clear();
            receive(busy ? 10 : 0, answered);
            t = now_ns();
            for (long index : answered)
                if (may_send(t))
                    stage(std::size_t(index), next_client(), t);
            if (t >= next_sweep || !may_send(t)) {
                // Give up on requests older than the time-out, and refill.
                for (std::size_t i : give_up_older(t, timeout))
                    if (may_send(t))
                        stage(i, next_client(), t);
                next_sweep = t + std::max<std::int64_t>(timeout / 4, 1000000);
            }
            flush();
        }
        report(double(now_ns() - start) / 1e9);
    }

    void paced_loop()
    {
        const std::int64_t start = now_ns();
        const std::int64_t stop = start + std::int64_t(s.seconds * 1e9);
        const std::int64_t timeout = std::int64_t(s.timeout * 1e9);
        const std::int64_t every = std::int64_t(s.pace_ms * 1e6);
        std::int64_t next_send = start;
        std::int64_t last_reply = start;
        std::int64_t longest_gap = 0;
        std::size_t free_slot = 0;
        std::vector<long> answered;
        for (;;) {
            std::int64_t t = now_ns();
            if (t >= stop && busy == 0)
                break;
            if (t >= stop + timeout)
                break;
            if (t < stop && t >= next_send) {
                // The next idle slot; with every slot busy the turn is lost.
                for (std::size_t k = 0; k < slots.size(); k++) {
                    std::size_t i = (free_slot + k) % slots.size();
                    if (!slots[i].busy) {
                        stage(i, next_client(), t);
                        flush();
                        free_slot = i + 1;
                        break;
                    }
                }
                next_send += every;
            }
            int wait_ms = int(std::max<std::int64_t>(0, (next_send - now_ns()) / 1000000));
            answered.clear();
            std::uint64_t before = count.replies;
            receive(std::min(wait_ms, 10), answered);
            if (count.replies > before) {
                std::int64_t now = now_ns();
                longest_gap = std::max(longest_gap, now - last_reply);
                last_reply = now;
            }
            t = now_ns();
            give_up_older(t, timeout);
        }
        longest_gap = std::max(longest_gap, std::min(now_ns(), stop) - last_reply);
        std::printf("sent=%" PRIu64 " replies=%" PRIu64 " bad=%" PRIu64 " lost=%" PRIu64
                    " late=%" PRIu64 " gap_ms=%.1f\n",
                    count.sent, count.replies, count.bad, count.lost, count.late,
                    double(longest_gap) / 1e6);
    }

    void wait_for_start()
    {
        const std::int64_t start = now_ns();
        const std::int64_t stop = start + std::int64_t(s.seconds * 1e9);
        std::uint32_t who = s.wait_client < 0 ? std::uint32_t(clients.size() - 1)
                                              : std::uint32_t(s.wait_client);
        if (who >= clients.size())
            usage();
        constexpr int retry_ms = 1;  // gap between attempts while the server starts
        std::vector<long> answered;
        while (now_ns() < stop) {
            if (!slots[0].busy || now_ns() - slots[0].sent_ns > retry_ms * 1000000) {
                if (slots[0].busy) {
                    slots[0].busy = false;
                    busy--;
                    given_up.emplace(slots[0].xid, slots[0].client);
                }
                stage(0, who, now_ns());
                flush();
            }
            answered.clear();
            receive(1, answered);
            if (!answered.empty() && count.replies > 0) {
                std::int64_t origin = s.since_ns;
                if (!s.since_file.empty()) {
                    std::ifstream f(s.since_file);
                    f >> origin;
                }
                double startup = origin ? double(realtime_ns() - origin) / 1e9
                                        : double(now_ns() - start) / 1e9;
                std::printf("startup=%.3f sent=%" PRIu64 " bad=%" PRIu64 "\n", startup,
                            count.sent, count.bad);
                return;
            }
        }
        std::printf("startup=none sent=%" PRIu64 " bad=%" PRIu64 "\n", count.sent, count.bad);
        std::exit(1);
    }

    void report(double elapsed)
    {
        std::sort(rtt_ns.begin(), rtt_ns.end());
        auto pct = [&](double q) -> double {
            if (rtt_ns.empty())
                return 0;
            std::size_t i = std::size_t(q * double(rtt_ns.size() - 1) + 0.5);
            return double(rtt_ns[i]) / 1000.0;
        };
        std::printf("sent=%" PRIu64 " replies=%" PRIu64 " bad=%" PRIu64 " lost=%" PRIu64
                    " late=%" PRIu64 " elapsed=%.3f rate=%.0f p50=%.1f p90=%.1f p99=%.1f"
                    " max=%.1f\n",
                    count.sent, count.replies, count.bad, count.lost, count.late, elapsed,
                    elapsed > 0 ? double(count.replies) / elapsed : 0.0, pct(0.50), pct(0.90),
                    pct(0.99), rtt_ns.empty() ? 0.0 : double(rtt_ns.back()) / 1000.0);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    bench_tool = "corvane-load";
    bench_usage = usage;
    settings s;
    s.base = ntohl(parse_addr("10.1.0.0"));
    bool have_local = false, have_server = false;
    int c;
    while ((c = getopt_long(argc, argv, "l:s:P:S:n:a:p:f:k:c:t:T:wF:o:O:vRr:", reply_long_options,
                            nullptr)) != -1) {
        switch (c) {
        case 'l': s.local = parse_addr(optarg); have_local = true; break;
        case 's': s.server = parse_addr(optarg); have_server = true; break;
        case 'P': s.local_port = std::uint16_t(std::atoi(optarg)); break;
        case 'S': s.server_port = std::uint16_t(std::atoi(optarg)); break;
        case 'n': s.clients = std::uint32_t(std::strtoul(optarg, nullptr, 10)); break;
        case 'a': s.base = ntohl(parse_addr(optarg)); break;
        case 'p': s.prefix = optarg; break;
        case 'f': s.map_file = optarg; break;
        case 'k': s.outstanding = std::strtoul(optarg, nullptr, 10); break;
        case 'c': s.count = std::strtoull(optarg, nullptr, 10); break;
        case 't': s.seconds = std::atof(optarg); break;
        case 'T': s.timeout = std::atof(optarg); break;
        case 'w': s.wait_mode = true; break;
        case 'F': s.wait_client = std::atol(optarg); break;
        case 'o': s.since_ns = std::strtoll(optarg, nullptr, 10); break;
        case 'O': s.since_file = optarg; break;
        case 'v': s.verbose = true; break;
        case 'R': s.in_order = true; break;
        case 'r': s.pace_ms = std::atof(optarg); break;
        case opt_mask: s.expect.mask = true; s.expect.mask_value = parse_addr(optarg); break;
        case opt_router: s.expect.router = true; s.expect.router_list = parse_addr_list(optarg); break;
        case opt_dns: s.expect.dns = true; s.expect.dns_list = parse_addr_list(optarg); break;
        case opt_file: s.expect.file = true; s.expect.file_value = optarg; break;
        case opt_siaddr: s.expect.siaddr = true; s.expect.siaddr_value = parse_addr(optarg); break;
        case opt_hostname: s.expect.host_name = true; break;
        default: usage();
        }
    }
    if (!have_local || !have_server || s.outstanding < 1 || s.outstanding > max_outstanding ||
        s.seconds <= 0 || s.timeout <= 0)
        usage();

    generator g;
    g.s = s;
    g.clients = make_clients(s);
    g.slots.resize(s.wait_mode ? 1 : s.outstanding);
    g.rtt_ns.reserve(1 << 20);
    g.rng ^= std::uint64_t(getpid()) << 32 | std::uint64_t(now_ns() & 0xffffffff);

    g.sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (g.sock < 0)
        die("socket");
    int big = 8 << 20;  // room for a whole burst of replies
    setsockopt(g.sock, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(g.sock, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(s.local_port);
    me.sin_addr.s_addr = s.local;
    if (bind(g.sock, reinterpret_cast<sockaddr *>(&me), sizeof me) < 0)
        die("bind");
    g.to.sin_family = AF_INET;
    g.to.sin_port = htons(s.server_port);
    g.to.sin_addr.s_addr = s.server;

    if (s.wait_mode)
        g.wait_for_start();
    else if (s.pace_ms > 0)
        g.paced_loop();
    else
        g.closed_loop();
    return 0;
}
