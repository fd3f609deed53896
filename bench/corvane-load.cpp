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
// made to reload; SIGINT ends it early, with the same report.
// Or --change FILE / --control SOCKET: the change probe. It puts one host in
// and takes it out again, round after round, either as a host file of the
// server's host directory (written in place, renamed over, unlinked) or
// through the server's control socket (host-put, host-delete), and asks for
// that host every --every milliseconds from the moment the change is made
// until the replies show it: the time from the change's last system call to
// the first reply with the host's new address, or for a removal to the
// first request no longer answered. The host is client -F, by default the
// one just past the listed clients (-n N: client N), and a change moves it
// between the addresses base + F and base + F + 1.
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
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <sys/socket.h>
#include <sys/un.h>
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
    // The change probe (--change / --control).
    std::string host_file;      // the host file it writes, in the host directory
    std::string control_socket; // or the control socket it puts the host through
    std::string template_name;  // tc= of the entry it writes, when not empty
    unsigned rounds = 20;
    double every_ms = 0.2;      // asks for the host this often after a change
    double bound_s = 2;         // a change not seen this long is "never"
    double quiet_ms = 100;      // a removal is taken as done after this long without a reply
    double pause_ms = 50;       // between two changes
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

// The change probe's switches, beside the reply checks'.
enum change_switch {
    opt_change = 512, opt_control, opt_template, opt_rounds, opt_every, opt_bound, opt_quiet,
    opt_pause
};
constexpr option change_options[] = {
    {"change", required_argument, nullptr, opt_change},
    {"control", required_argument, nullptr, opt_control},
    {"template", required_argument, nullptr, opt_template},
    {"rounds", required_argument, nullptr, opt_rounds},
    {"every", required_argument, nullptr, opt_every},
    {"bound", required_argument, nullptr, opt_bound},
    {"quiet", required_argument, nullptr, opt_quiet},
    {"pause", required_argument, nullptr, opt_pause},
    {nullptr, 0, nullptr, 0},
};

volatile std::sig_atomic_t stop_asked = 0;  // SIGINT: the paced mode ends early

void ask_stop(int)
{
    stop_asked = 1;
}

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
        "  -F index    the client asked for by -w (the last), or the host the change\n"
        "              probe puts in (the one past the listed clients)\n"
        "  -o ns       -w: report the time since this CLOCK_REALTIME instant (ns)\n"
        "  -O file     -w: read that instant from this file once the reply is in\n"
        "  -v          describe bad replies on standard error\n"
        "checks beyond op, xid, chaddr and yiaddr:\n"
        "  --mask A --router A[,A..] --dns A[,A..] --file NAME --siaddr A --hostname\n"
        "change probe: one host put in and taken out again, asked for after each change\n"
        "  --change FILE     as the host file FILE of the server's host directory\n"
        "  --control SOCKET  through the server's control socket (host-put, host-delete)\n"
        "  --template NAME   the entry's tc=      --rounds N  rounds of changes (20)\n"
        "  --every MS        ask this often after a change (0.2)\n"
        "  --bound S         a change not seen in S seconds is never served (2)\n"
        "  --quiet MS        a removal is done after MS without a reply (100)\n"
        "  --pause MS        between two changes (50)\n",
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

client derived_client(const settings &s, std::uint32_t i)
{
    return {{0x02, 0x00, 0x00, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)},
            htonl(s.base + i), s.prefix + std::to_string(i)};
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
        list.reserve(s.clients);
        for (std::uint32_t i = 0; i < s.clients; i++)
            list.push_back(derived_client(s, i));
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

// The q-quantile of the figures (nanoseconds), 0 for none; sorts them.
double percentile(std::vector<std::uint32_t> &figures, double q)
{
    if (figures.empty())
        return 0;
    std::sort(figures.begin(), figures.end());
    return double(figures[std::size_t(q * double(figures.size() - 1) + 0.5)]);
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
        std::int64_t stop = start + std::int64_t(s.seconds * 1e9);
        const std::int64_t timeout = std::int64_t(s.timeout * 1e9);
        const std::int64_t every = std::int64_t(s.pace_ms * 1e6);
        std::int64_t next_send = start;
        std::int64_t last_reply = start;
        std::int64_t longest_gap = 0;
        std::size_t free_slot = 0;
        std::vector<long> answered;
        std::vector<std::uint32_t> gaps_ns;  // between one correct reply and the next
        gaps_ns.reserve(1 << 16);
        for (;;) {
            std::int64_t t = now_ns();
            if (stop_asked && t < stop)
                stop = t;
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
                gaps_ns.push_back(std::uint32_t(std::min<std::int64_t>(now - last_reply, UINT32_MAX)));
                last_reply = now;
            }
            t = now_ns();
            give_up_older(t, timeout);
        }
        longest_gap = std::max(longest_gap, std::min(now_ns(), stop) - last_reply);
        std::printf("sent=%" PRIu64 " replies=%" PRIu64 " bad=%" PRIu64 " lost=%" PRIu64
                    " late=%" PRIu64 " gap_ms=%.1f gap_p99_ms=%.2f p50=%.1f p99=%.1f\n",
                    count.sent, count.replies, count.bad, count.lost, count.late,
                    double(longest_gap) / 1e6, percentile(gaps_ns, 0.99) / 1e6,
                    percentile(rtt_ns, 0.50) / 1e3, percentile(rtt_ns, 0.99) / 1e3);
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
        // Sorted before the maximum is read beside the quantiles.
        std::sort(rtt_ns.begin(), rtt_ns.end());
        auto pct = [&](double q) { return percentile(rtt_ns, q) / 1000.0; };
        std::printf("sent=%" PRIu64 " replies=%" PRIu64 " bad=%" PRIu64 " lost=%" PRIu64
                    " late=%" PRIu64 " elapsed=%.3f rate=%.0f p50=%.1f p90=%.1f p99=%.1f"
                    " max=%.1f\n",
                    count.sent, count.replies, count.bad, count.lost, count.late, elapsed,
                    elapsed > 0 ? double(count.replies) / elapsed : 0.0, pct(0.50), pct(0.90),
                    pct(0.99), rtt_ns.empty() ? 0.0 : double(rtt_ns.back()) / 1000.0);
    }
};


// ---------------------------------------------------------------------------
// The change probe

enum class change_way { write_in_place, rename_over, unlink_file, put, delete_put };

// One change: how it is made and what the host is after it (0: gone, 1 and
// 2: served with its first or second address).
struct change_step {
    const char *name;
    change_way way;
    int state;
};

// A round through the host directory: in place, renamed over and unlinked,
// each kind of change once at least.
constexpr change_step file_round[] = {
    {"add-write", change_way::write_in_place, 1},
    {"change-rename", change_way::rename_over, 2},
    {"change-write", change_way::write_in_place, 1},
    {"remove-unlink", change_way::unlink_file, 0},
    {"add-rename", change_way::rename_over, 1},
    {"remove-unlink", change_way::unlink_file, 0},
};

constexpr change_step control_round[] = {
    {"add-put", change_way::put, 1},
    {"change-put", change_way::put, 2},
    {"remove-delete", change_way::delete_put, 0},
};

constexpr std::size_t answer_limit = 64 * 1024;  // a control answer longer than this is cut
constexpr std::uint32_t asks_per_change = 0xffff; // the low 16 bits of xid number the asks

struct change_figures {
    std::string name;
    std::vector<double> ms, ack_ms;
    unsigned never = 0, refused = 0;
    unsigned unmeasured = 0;  // changes to what was served already (after one never seen)
};

struct change_probe {
    const settings &s;
    int sock;
    sockaddr_in to;
    std::array<client, 3> host;  // [1], [2]: the host with its first and second address
    std::string name;            // its name, the file's name under --control
    std::vector<std::int64_t> asked_ns;  // when each ask of the change under way was sent
    std::uint32_t serial = 0;            // the change under way, in the high bits of xid
    std::vector<change_figures> figures;
    std::array<std::uint8_t, reply_room> room{};

    change_probe(const settings &settings, int fd, sockaddr_in server, std::uint32_t who)
        : s(settings), sock(fd), to(server)
    {
        host[1] = derived_client(s, who);
        host[2] = host[1];
        host[2].ip = htonl(s.base + who + 1);
        name = host[1].name;
        asked_ns.reserve(asks_per_change);
    }

    std::string entry(int state) const
    {
        char hw[13], ip[INET_ADDRSTRLEN];
        const auto &h = host[std::size_t(state)];
        std::snprintf(hw, sizeof hw, "%02x%02x%02x%02x%02x%02x", h.hw[0], h.hw[1], h.hw[2],
                      h.hw[3], h.hw[4], h.hw[5]);
        in_addr a{h.ip};
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        std::string text = name + ":";
        if (!s.template_name.empty())
            text += "tc=" + s.template_name + ":";
        return text + "ha=" + hw + ":ip=" + ip + ":";
    }

    std::string temp_file() const
    {
        const auto slash = s.host_file.rfind('/');
        const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
        return s.host_file.substr(0, cut) + "." + s.host_file.substr(cut) + ".tmp";
    }

    static void write_file(const std::string &path, const std::string &text)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()) || close(fd) < 0)
            die(path.c_str());
    }

    // A connection to the control socket with the request sent; -1 when
    // there is none to be had.
    int send_request(const std::string &line) const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (s.control_socket.size() >= sizeof address.sun_path) {
            std::fputs("corvane-load: control socket path too long\n", stderr);
            std::exit(2);
        }
        std::memcpy(address.sun_path, s.control_socket.c_str(), s.control_socket.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            die("socket");
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0 ||
            send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
            std::perror(s.control_socket.c_str());
            close(fd);
            return -1;
        }
        return fd;
    }

    // Makes the change; the control connection waiting for its answer, or -1.
    int apply(const change_step &step, bool *failed) const
    {
        *failed = false;
        switch (step.way) {
        case change_way::write_in_place:
            write_file(s.host_file, entry(step.state) + "\n");
            return -1;
        case change_way::rename_over:
            write_file(temp_file(), entry(step.state) + "\n");
            if (rename(temp_file().c_str(), s.host_file.c_str()) < 0)
                die(s.host_file.c_str());
            return -1;
        case change_way::unlink_file:
            if (unlink(s.host_file.c_str()) < 0 && errno != ENOENT)
                die(s.host_file.c_str());
            return -1;
        case change_way::put:
        case change_way::delete_put: {
            // Names and entries of this probe hold nothing JSON would escape.
            const std::string line =
                step.way == change_way::put
                    ? "{\"request\":\"host-put\",\"entry\":\"" + entry(step.state) + "\"}\n"
                    : "{\"request\":\"host-delete\",\"name\":\"" + name + "\"}\n";
            const int fd = send_request(line);
            *failed = fd < 0;
            return fd;
        }
        }
        return -1;
    }

    void ask(std::int64_t t)
    {
        std::array<std::uint8_t, bootp_msg_size> request;
        build_request(request.data(), host[1], serial << 16 | std::uint32_t(asked_ns.size()),
                      s.local);
        if (sendto(sock, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                   sizeof to) == ssize_t(request.size()))
            asked_ns.push_back(t);
    }

    change_figures &figures_of(const char *step_name)
    {
        for (auto &f : figures)
            if (f.name == step_name)
                return f;
        figures.push_back({step_name, {}, {}, 0, 0, 0});
        return figures.back();
    }

    // Makes one change and asks for the host until the replies show it;
    // returns what the host is served as after it (a refused change, or one
    // never seen, leaves it as before). A change to what is served already
    // (a removal of a host never served, say) is made but not measured.
    int run(const change_step &step, int before, unsigned round)
    {
        serial = serial % 0xffff + 1;
        asked_ns.clear();
        const std::int64_t every = std::max<std::int64_t>(std::int64_t(s.every_ms * 1e6), 1000);
        const std::int64_t quiet = std::int64_t(s.quiet_ms * 1e6);
        bool failed;
        int control = apply(step, &failed);
        const std::int64_t t0 = now_ns();  // the change's last system call has returned
        const std::int64_t bound = t0 + std::int64_t(s.bound_s * 1e9);
        std::int64_t served_ns = -1, acked_ns = -1, last_reply_ns = t0, next_ask = t0;
        long last_answered = -1;  // the last ask the host was still answered for
        bool refused = failed;
        std::string answer;
        std::uint64_t stale = 0;
        for (;;) {
            std::int64_t t = now_ns();
            const bool answered = control < 0 || acked_ns >= 0;
            if (refused || t >= bound)
                break;
            if (step.state != 0 ? served_ns >= 0 && answered
                                : answered && t - last_reply_ns >= quiet &&
                                      long(asked_ns.size()) > last_answered + 1)
                break;
            if (t >= next_ask && asked_ns.size() < asks_per_change) {
                ask(t);
                next_ask += every;
                if (next_ask < t)
                    next_ask = t + every;
            }
            std::array<pollfd, 2> wait{{{sock, POLLIN, 0}, {control, POLLIN, 0}}};
            const std::int64_t until = std::max<std::int64_t>(0, std::min(next_ask, bound) - now_ns());
            timespec ts{time_t(until / 1000000000), long(until % 1000000000)};
            if (ppoll(wait.data(), control < 0 ? 1 : 2, &ts, nullptr) <= 0)
                continue;
            if (wait[1].revents) {
                char part[4096];
                const ssize_t got = read(control, part, sizeof part);
                if (got > 0 && answer.size() < answer_limit)
                    answer.append(part, std::size_t(got));
                if (answer.find('\n') != std::string::npos || got <= 0) {
                    acked_ns = now_ns();
                    close(control);
                    control = -1;
                    // The compact form the server writes, or one with a space.
                    if (answer.find("\"ok\":true") == std::string::npos &&
                        answer.find("\"ok\": true") == std::string::npos) {
                        refused = true;
                        const std::size_t end = answer.find('\n');
                        std::fprintf(stderr, "corvane-load: %s refused: %.*s\n", step.name,
                                     int(std::min<std::size_t>(end, 300)), answer.c_str());
                    }
                }
            }
            if (!wait[0].revents)
                continue;
            for (;;) {
                const ssize_t got = recv(sock, room.data(), room.size(), MSG_DONTWAIT);
                if (got < 0)
                    break;
                const std::int64_t at = now_ns();
                std::span<const std::uint8_t> packet(room.data(), std::size_t(got));
                if (packet.size() < bootp_msg_size)
                    continue;
                std::uint32_t xid;
                std::memcpy(&xid, packet.data() + offsetof(bootp_msg, xid), 4);
                xid = ntohl(xid);
                if (xid >> 16 != serial || (xid & 0xffff) >= asked_ns.size())
                    continue;  // an answer to a change before this one
                if (step.state != 0 && !check_reply(packet, host[std::size_t(step.state)], s.expect)) {
                    if (served_ns < 0)
                        served_ns = at;
                } else if (before != 0 && !check_reply(packet, host[std::size_t(before)], s.expect)) {
                    stale++;
                    last_answered = std::max(last_answered, long(xid & 0xffff));
                    last_reply_ns = at;
                } else if (s.verbose) {
                    std::fprintf(stderr, "corvane-load: %s: a reply of neither address\n", step.name);
                }
            }
        }
        if (control >= 0)
            close(control);
        double ms = -1;
        if (refused) {
        } else if (step.state != 0 && served_ns >= 0) {
            ms = double(served_ns - t0) / 1e6;
        } else if (step.state == 0 && long(asked_ns.size()) > last_answered + 1 &&
                   now_ns() - last_reply_ns >= quiet) {
            ms = double(asked_ns[std::size_t(last_answered + 1)] - t0) / 1e6;
        }
        change_figures &f = figures_of(step.name);
        const bool unmeasured = step.state == before;
        if (unmeasured)
            f.unmeasured++;
        else if (refused)
            f.refused++;
        else if (ms < 0)
            f.never++;
        else
            f.ms.push_back(ms);
        if (acked_ns >= 0 && !refused)
            f.ack_ms.push_back(double(acked_ns - t0) / 1e6);
        std::printf("step=%s round=%u ms=", step.name, round);
        if (unmeasured || refused || ms < 0)
            std::fputs(unmeasured ? "unmeasured" : refused ? "refused" : "never", stdout);
        else
            std::printf("%.3f", ms);
        if (acked_ns >= 0)
            std::printf(" ack_ms=%.3f", double(acked_ns - t0) / 1e6);
        else
            std::fputs(" ack_ms=-", stdout);
        std::printf(" asked=%zu old_replies=%" PRIu64 "\n", asked_ns.size(), stale);
        std::fflush(stdout);
        return ms >= 0 ? step.state : before;
    }

    static double median(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const std::size_t m = v.size() / 2;
        return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    }

    void pause() const
    {
        const std::int64_t ns = std::int64_t(s.pause_ms * 1e6);
        timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        nanosleep(&ts, nullptr);
    }

    void rounds()
    {
        const bool by_file = s.control_socket.empty();
        std::span<const change_step> round = by_file ? std::span<const change_step>(file_round)
                                                     : std::span<const change_step>(control_round);
        // What a run before left in place goes first, unmeasured.
        if (by_file) {
            unlink(s.host_file.c_str());
            unlink(temp_file().c_str());
        } else {
            bool failed;
            const int fd = apply(control_round[2], &failed);
            if (fd >= 0) {
                pollfd p{fd, POLLIN, 0};
                char part[4096];
                if (poll(&p, 1, 2000) > 0 && read(fd, part, sizeof part) < 0)
                    std::perror("control");
                close(fd);
            }
        }
        pause();
        int state = 0;  // what the host is served as now (0: not at all)
        for (unsigned r = 0; r < s.rounds; r++)
            for (const change_step &step : round) {
                state = run(step, state, r);
                pause();
            }
        for (const change_figures &f : figures) {
            std::printf("summary step=%s changes=%zu never=%u refused=%u unmeasured=%u",
                        f.name.c_str(), f.ms.size() + f.never + f.refused + f.unmeasured,
                        f.never, f.refused, f.unmeasured);
            if (!f.ms.empty())
                std::printf(" median_ms=%.3f max_ms=%.3f", median(f.ms),
                            *std::max_element(f.ms.begin(), f.ms.end()));
            if (!f.ack_ms.empty())
                std::printf(" ack_median_ms=%.3f ack_max_ms=%.3f", median(f.ack_ms),
                            *std::max_element(f.ack_ms.begin(), f.ack_ms.end()));
            std::printf("\n");
        }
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
    std::vector<option> long_options(std::begin(reply_long_options),
                                     std::end(reply_long_options) - 1);
    long_options.insert(long_options.end(), std::begin(change_options), std::end(change_options));
    int c;
    while ((c = getopt_long(argc, argv, "l:s:P:S:n:a:p:f:k:c:t:T:wF:o:O:vRr:",
                            long_options.data(), nullptr)) != -1) {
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
        case opt_change: s.host_file = optarg; break;
        case opt_control: s.control_socket = optarg; break;
        case opt_template: s.template_name = optarg; break;
        case opt_rounds: s.rounds = unsigned(std::strtoul(optarg, nullptr, 10)); break;
        case opt_every: s.every_ms = std::atof(optarg); break;
        case opt_bound: s.bound_s = std::atof(optarg); break;
        case opt_quiet: s.quiet_ms = std::atof(optarg); break;
        case opt_pause: s.pause_ms = std::atof(optarg); break;
        default: usage();
        }
    }
    if (!have_local || !have_server || s.outstanding < 1 || s.outstanding > max_outstanding ||
        s.seconds <= 0 || s.timeout <= 0)
        usage();
    const bool change_mode = !s.host_file.empty() || !s.control_socket.empty();
    const long probe_host = s.wait_client < 0 ? long(s.clients) : s.wait_client;
    if (change_mode && (!s.host_file.empty() == !s.control_socket.empty() ||
                        probe_host + 1 >= (1l << 24) || s.every_ms <= 0 || s.bound_s <= 0))
        usage();

    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (sock < 0)
        die("socket");
    int big = 8 << 20;  // room for a whole burst of replies
    setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(s.local_port);
    me.sin_addr.s_addr = s.local;
    if (bind(sock, reinterpret_cast<sockaddr *>(&me), sizeof me) < 0)
        die("bind");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.server_port);
    to.sin_addr.s_addr = s.server;

    if (change_mode) {
        change_probe probe(s, sock, to, std::uint32_t(probe_host));
        probe.rounds();
        return 0;
    }

    generator g;
    g.s = s;
    g.clients = make_clients(s);
    g.slots.resize(s.wait_mode ? 1 : s.outstanding);
    g.rtt_ns.reserve(1 << 20);
    g.rng ^= std::uint64_t(getpid()) << 32 | std::uint64_t(now_ns() & 0xffffffff);
    g.sock = sock;
    g.to = to;
    signal(SIGINT, ask_stop);

    if (s.wait_mode)
        g.wait_for_start();
    else if (s.pace_ms > 0)
        g.paced_loop();
    else
        g.closed_loop();
    return 0;
}
