// corvane-reflector: the ceiling the benchmark holds corvane against.
//
// It runs as the daemon runs under inetd, on the bound UDP socket it finds on
// descriptor 0, and waits and moves datagrams the way the daemon does: a
// pselect on the socket, then every datagram already queued, up to the
// daemon's receive batch, in one recvmmsg, and the answers in one sendmmsg,
// never waiting for room. Each BOOTREQUEST from one of the benchmark's
// clients (hardware address 02:00:00 and the client's 24-bit number) is
// answered with a reply made for that client at start: the answer corvane
// gives it, with the request's xid, hops and giaddr. No database, no
// configuration check, no log lines: what is left is the cost of the system
// calls and of the datagrams' way through the kernel.

#include "corvane.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <vector>

#include "arguments.h"

namespace {

constexpr std::uint8_t tag_mask = 1, tag_router = 3, tag_dns = 6, tag_host_name = 12,
                       tag_end = 255;
constexpr std::uint32_t max_clients = 1u << 24;

struct settings {
    std::uint32_t clients = 1000;
    in_addr_t base = 0;  // host order
    std::string prefix = "h";
    in_addr_t mask = 0, siaddr = 0;
    std::vector<in_addr_t> routers, name_servers;
    std::string file;
    bool host_name = false;
};

[[noreturn]] void usage()
{
    std::fputs("usage: corvane-reflector [-n N] [-a addr] [-p prefix] [--mask A] [--router A[,A..]]\n"
               "                         [--dns A[,A..]] [--file NAME] [--siaddr A] [--hostname]\n"
               "  answers the clients of corvane-load on the UDP socket on descriptor 0\n",
               stderr);
    std::exit(2);
}

// Appends one option to the vendor area at *at; false when it does not fit.
bool put_option(std::uint8_t *vend, std::size_t *at, std::uint8_t tag, const void *data,
                std::size_t length)
{
    if (length > 255 || *at + 2 + length + 1 > vend_size)
        return false;
    vend[(*at)++] = tag;
    vend[(*at)++] = static_cast<std::uint8_t>(length);
    std::memcpy(vend + *at, data, length);
    *at += length;
    return true;
}

// The reply for client i, as corvane builds it from the benchmark's table.
void prepare_reply(bootp_msg *m, const settings &s, std::uint32_t i)
{
    std::memset(m, 0, sizeof *m);
    m->op = BOOTREPLY;
    m->htype = 1;
    m->hlen = 6;
    m->yiaddr = htonl(s.base + i);
    m->siaddr = s.siaddr;
    const std::uint8_t hw[6] = {0x02, 0x00, 0x00, std::uint8_t(i >> 16), std::uint8_t(i >> 8),
                                std::uint8_t(i)};
    std::memcpy(m->chaddr, hw, sizeof hw);
    std::snprintf(m->file, sizeof m->file, "%s", s.file.c_str());
    std::memcpy(m->vend, vm_rfc1048, sizeof vm_rfc1048);
    std::size_t at = sizeof vm_rfc1048;
    bool fits = true;
    if (s.mask)
        fits = fits && put_option(m->vend, &at, tag_mask, &s.mask, sizeof s.mask);
    if (!s.routers.empty())
        fits = fits && put_option(m->vend, &at, tag_router, s.routers.data(),
                                  s.routers.size() * sizeof(in_addr_t));
    if (!s.name_servers.empty())
        fits = fits && put_option(m->vend, &at, tag_dns, s.name_servers.data(),
                                  s.name_servers.size() * sizeof(in_addr_t));
    if (s.host_name) {
        const std::string name = s.prefix + std::to_string(i);
        fits = fits && put_option(m->vend, &at, tag_host_name, name.data(), name.size());
    }
    if (!fits) {
        std::fputs("corvane-reflector: the options do not fit the vendor area\n", stderr);
        std::exit(2);
    }
    m->vend[at] = tag_end;
}

// The benchmark client a request comes from, or -1.
long client_of(const bootp_msg *m, std::size_t length, std::uint32_t clients)
{
    if (length < bootp_msg_size || m->op != BOOTREQUEST || m->htype != 1 || m->hlen != 6 ||
        m->chaddr[0] != 0x02 || m->chaddr[1] != 0 || m->chaddr[2] != 0)
        return -1;
    const std::uint32_t i = std::uint32_t(m->chaddr[3]) << 16 | std::uint32_t(m->chaddr[4]) << 8 |
                            m->chaddr[5];
    return i < clients ? static_cast<long>(i) : -1;
}

settings read_command_line(int argc, char **argv)
{
    settings s;
    s.base = ntohl(parse_addr("10.1.0.0"));
    int c;
    while ((c = getopt_long(argc, argv, "n:a:p:", reply_long_options, nullptr)) != -1) {
        switch (c) {
        case 'n': {
            char *end;
            unsigned long n = std::strtoul(optarg, &end, 10);
            if (*end || n == 0 || n > max_clients)
                usage();
            s.clients = static_cast<std::uint32_t>(n);
            break;
        }
        case 'a': s.base = ntohl(parse_addr(optarg)); break;
        case 'p': s.prefix = optarg; break;
        case opt_mask: s.mask = parse_addr(optarg); break;
        case opt_router: s.routers = parse_addr_list(optarg); break;
        case opt_dns: s.name_servers = parse_addr_list(optarg); break;
        case opt_file: s.file = optarg; break;
        case opt_siaddr: s.siaddr = parse_addr(optarg); break;
        case opt_hostname: s.host_name = true; break;
        default: usage();
        }
    }
    if (optind != argc)
        usage();
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    bench_tool = "corvane-reflector";
    bench_usage = usage;
    const settings s = read_command_line(argc, argv);
    std::vector<bootp_msg> prepared(s.clients);
    for (std::uint32_t i = 0; i < s.clients; i++)
        prepare_reply(&prepared[i], s, i);

    const int socket = 0;
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&bound), &bound_length) < 0 ||
        bound.sin_family != AF_INET) {
        std::fputs("corvane-reflector: descriptor 0 is no bound UDP socket\n", stderr);
        return 2;
    }
    const std::uint16_t relay_port = bound.sin_port;  // relays listen on the server port

    std::vector<std::uint8_t> room(receive_batch * request_buffer_size);
    std::array<mmsghdr, receive_batch> received{}, replies{};
    std::array<iovec, receive_batch> received_parts{}, reply_parts{};
    std::array<sockaddr_in, receive_batch> senders{}, destinations{};
    std::vector<bootp_msg> outgoing(receive_batch);

    for (;;) {
        fd_set readers;
        FD_ZERO(&readers);
        FD_SET(socket, &readers);
        if (pselect(socket + 1, &readers, nullptr, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("corvane-reflector: select");
            return 1;
        }
        for (int i = 0; i < receive_batch; i++) {
            received_parts[i] = {room.data() + i * request_buffer_size, request_buffer_size};
            received[i] = {};
            received[i].msg_hdr.msg_name = &senders[i];
            received[i].msg_hdr.msg_namelen = sizeof senders[i];
            received[i].msg_hdr.msg_iov = &received_parts[i];
            received[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = recvmmsg(socket, received.data(), receive_batch, MSG_DONTWAIT, nullptr);
        if (count <= 0)
            continue;
        unsigned answers = 0;
        for (int i = 0; i < count; i++) {
            const auto *request = reinterpret_cast<const bootp_msg *>(received_parts[i].iov_base);
            const long who = client_of(request, received[i].msg_len, s.clients);
            if (who < 0)
                continue;
            bootp_msg &reply = outgoing[answers];
            reply = prepared[static_cast<std::size_t>(who)];
            reply.xid = request->xid;
            reply.hops = request->hops;
            reply.giaddr = request->giaddr;
            sockaddr_in &to = destinations[answers];
            to = senders[i];
            if (request->giaddr) {
                to.sin_addr.s_addr = request->giaddr;
                to.sin_port = relay_port;
            }
            reply_parts[answers] = {&reply, bootp_msg_size};
            replies[answers] = {};
            replies[answers].msg_hdr.msg_name = &to;
            replies[answers].msg_hdr.msg_namelen = sizeof to;
            replies[answers].msg_hdr.msg_iov = &reply_parts[answers];
            replies[answers].msg_hdr.msg_iovlen = 1;
            answers++;
        }
        for (unsigned done = 0; done < answers;) {
            const int sent = sendmmsg(socket, replies.data() + done, answers - done, MSG_DONTWAIT);
            done += sent > 0 ? static_cast<unsigned>(sent) : 1;
        }
    }
}
