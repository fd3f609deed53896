// corvane-logsink: the system-log receiver of the benchmark. It binds a unix
// datagram socket at the given path (which the benchmark mounts over /dev/log
// in the server's world) and drains it as fast as lines arrive, so a daemon
// that logs every request is measured with a reader that keeps up, as in
// production. On SIGUSR1 it prints the number of lines and octets so far;
// on SIGTERM or SIGINT it prints them and, with -k FILE, writes the first
// lines it got to FILE.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t batch_size = 64;     // datagrams per recvmmsg call
constexpr std::size_t line_room = 2048;    // octets kept of one log line
constexpr std::size_t kept_lines = 200;    // lines written to the -k file

volatile sig_atomic_t stopping = 0;
volatile sig_atomic_t tell = 0;

void on_signal(int sig)
{
    if (sig == SIGUSR1)
        tell = 1;
    else
        stopping = 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "-k") == 0)) {
        std::fputs("usage: corvane-logsink socket-path [-k file]\n", stderr);
        return 2;
    }
    const char *path = argv[1];
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        std::fputs("corvane-logsink: path too long\n", stderr);
        return 2;
    }
    std::strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return 2;
    }
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        std::perror("bind");
        return 2;
    }
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);

    std::vector<char> room(batch_size * line_room);
    std::array<mmsghdr, batch_size> headers{};
    std::array<iovec, batch_size> vectors{};
    for (std::size_t i = 0; i < batch_size; i++) {
        vectors[i] = {room.data() + i * line_room, line_room};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    std::vector<std::string> first;
    unsigned long long lines = 0, octets = 0;
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stopping) {
        if (tell) {
            tell = 0;
            std::printf("lines=%llu octets=%llu\n", lines, octets);
            std::fflush(stdout);
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        int n = recvmmsg(fd, headers.data(), batch_size, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            continue;
        for (int i = 0; i < n; i++) {
            std::size_t len = headers[std::size_t(i)].msg_len;
            lines++;
            octets += len;
            if (first.size() < kept_lines)
                first.emplace_back(room.data() + std::size_t(i) * line_room, len);
        }
    }
    if (argc == 4) {
        if (FILE *f = std::fopen(argv[3], "w")) {
            for (const std::string &line : first)
                std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    std::printf("lines=%llu octets=%llu\n", lines, octets);
    unlink(path);
    return 0;
}
