#include "corvane.h"

#include "Version.h"
#include "clock.h"
#include "control.h"
#include "counters.h"
#include "deliver.h"
#include "dumptab.h"
#include "getif.h"
#include "heard.h"
#include "parked.h"
#include "hwaddr.h"
#include "hostdir.h"
#include "loader.h"
#include "lookup.h"
#include "notify.h"
#include "proxy.h"
#include "readfile.h"
#include "report.h"
#include "request.h"
#include "scrape.h"
#include "serve.h"
#include "tzone.h"
#include "unknown.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

volatile sig_atomic_t reload_pending = 0;
volatile sig_atomic_t dump_pending = 0;

// ---------------------------------------------------------------------------
// Command line

[[noreturn]] void print_usage()
{
    std::fputs("usage:  corvane [-C path] [-d level] [-g group] [-H directory] [-i] [-m address:port] [-s] "
               "[-t timeout] [-u user] [configfile [dumpfile]]\n"
               "\t -C path\tcontrol socket at path (\"\" for none)\n"
               "\t -c n\tset current directory\n"
               "\t -d n\tset debug level\n"
               "\t -g group\tlet group use the control socket\n"
               "\t -H dir\tput host files into dir\n"
               "\t -i\tforce inetd mode (run as child of inetd)\n"
               "\t -m a:p\tserve metrics over HTTP on address:port\n"
               "\t -s\tforce standalone mode (run without inetd)\n"
               "\t -t n\tset inetd exit timeout to n minutes\n"
               "\t -u user\tswitch to user after binding\n",
               stderr);
    std::exit(1);
}

// The value of an option: the rest of its argument, else the next argument,
// which is then consumed; nullptr when there is none.
static char *option_value(int *argc, char ***argv)
{
    char *arg = (*argv)[0];
    if (arg[2])
        return &arg[2];
    if (*argc > 1) {
        (*argc)--;
        (*argv)++;
        return (*argv)[0];
    }
    return nullptr;
}

// A number of the command line: decimal, from 0 to INT_MAX; false for
// anything else, so that a value never wraps into another.
static bool take_count(const char *text, int *value)
{
    if (!text)
        return false;
    char *end = nullptr;
    errno = 0;
    long number = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || number < 0 || number > INT_MAX)
        return false;
    *value = static_cast<int>(number);
    return true;
}

void parse_arguments(int argc, char **argv)
{
    argc--;
    argv++;
    for (; argc > 0; argc--, argv++) {
        char *arg = argv[0];
        if (arg[0] != '-')
            break;
        switch (arg[1]) {
        case 'C': {
            char *value = option_value(&argc, &argv);
            if (!value) {
                std::fprintf(stderr, "%s: -C needs a path\n", progname);
                std::exit(1);
            }
            set_control_path(value);
            break;
        }
        case 'H': {
            char *value = option_value(&argc, &argv);
            if (!value || value[0] != '/') {
                std::fprintf(stderr, "%s: -H needs the path of a directory\n", progname);
                std::exit(1);
            }
            put_directory_option = value;
            break;
        }
        case 'g':
            // A socket meant for a group that cannot have it is not opened
            // to anyone else instead.
            if (!set_control_group(option_value(&argc, &argv))) {
                std::fprintf(stderr, "%s: -g needs a group that exists\n", progname);
                std::exit(1);
            }
            break;
        case 'c': {
            char *value = option_value(&argc, &argv);
            if (!value || value[0] != '/') {
                std::fputs("corvane: invalid chdir specification\n", stderr);
                break;
            }
            start_directory = value;
            break;
        }
        case 'd': {
            char *value = nullptr;
            if (arg[2]) {
                value = &arg[2];
            } else if (argc > 1 && argv[1][0] == '-') {
                // "-d -s": the next argument stays an option.
                debug_level++;
                break;
            } else {
                value = option_value(&argc, &argv);
            }
            int level;
            if (!take_count(value, &level)) {
                std::fprintf(stderr, "%s: invalid debug level\n", progname);
                break;
            }
            debug_level = level;
            break;
        }
        case 'u': {
            char *value = option_value(&argc, &argv);
            if (!value || value[0] == '\0') {
                // A server told to drop root that cannot must not serve as
                // root: an empty variable in a unit file is all it takes.
                std::fprintf(stderr, "%s: -u needs a user name\n", progname);
                std::exit(1);
            }
            run_as_user = value;
            break;
        }
        case 'i':
            standalone_mode = false;
            break;
        case 'm':
            if (!set_metrics_address(option_value(&argc, &argv)))
                std::fprintf(stderr, "%s: invalid metrics address\n", progname);
            break;
        case 's':
            standalone_mode = true;
            break;
        case 't': {
            char *value = option_value(&argc, &argv);
            int minutes;
            if (!take_count(value, &minutes)) {
                std::fprintf(stderr, "%s: invalid timeout specification\n", progname);
                break;
            }
            inactivity_timeout.tv_sec = static_cast<time_t>(minutes) * 60;
            inactivity_timeout.tv_usec = 0;
            wait_limit = minutes > 0 ? &inactivity_timeout : nullptr;
            break;
        }
        default:
            std::fprintf(stderr, "%s: unknown switch: -%c\n", progname, arg[1]);
            print_usage();
        }
    }
    if (argc > 0) {
        bootptab_path = argv[0];
        argc--;
        argv++;
    }
    if (argc > 0)
        dump_path = argv[0];
}

long inactivity_minutes()
{
    return static_cast<long>(inactivity_timeout.tv_sec / 60);
}

int platform_receive_batch(int socket, mmsghdr *messages, unsigned count)
{
    return recvmmsg(socket, messages, count, MSG_DONTWAIT, nullptr);
}
message_batch_fn receive_batch_hook = platform_receive_batch;

// ---------------------------------------------------------------------------
// Signals and the service loop

void signal_catcher(int sig)
{
    // The catcher is installed with sigaction, which keeps it in place, so
    // there is nothing to re-install here.
    if (sig == SIGHUP)
        reload_pending = 1;
    else if (sig == SIGUSR1)
        dump_pending = 1;
}

// The two signals stay blocked except inside the wait, from the first
// instruction on: one that comes during start-up or while a message is
// handled is acted upon at the very next wait. wait_mask is the mask of the
// wait.
static void block_signals(sigset_t *wait_mask)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, wait_mask);
    sigdelset(wait_mask, SIGHUP);
    sigdelset(wait_mask, SIGUSR1);
}

static void install_catchers()
{
    struct sigaction action {};
    action.sa_handler = signal_catcher;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGHUP, &action, nullptr) < 0 || sigaction(SIGUSR1, &action, nullptr) < 0)
        fatal_report("signal: %s", errno_text());
}

// The loop's configuration check: starts a load when the file is forced or
// has changed, and counts every load after the first.
static void check_configuration(int force)
{
    const bool loaded_before = bootptab_mtime != 0;
    if (refresh_database(force) && loaded_before)
        counts.reloads++;
}

static void reload_for_control()
{
    check_configuration(1);
}

// A change in a host directory that only a whole reload reads right.
static void reload_for_host_change()
{
    check_configuration(reload_for_change);
}

static void act_on_signals()
{
    if (reload_pending) {
        reload_pending = 0;
        check_configuration(1);
    }
    if (dump_pending) {
        dump_pending = 0;
        write_dump(dump_path);
        write_unknown_dump(dump_path);
        char line[counter_line_size];
        format_counter_line(line, counts);
        system_log(LOG_INFO, "%s", line);
    }
}

// A reply goes to giaddr or ciaddr when they are set: each must name one
// host, never a broadcast or multicast group that a forged request could
// aim a reply at.
static bool names_hosts_only(const checked_request &request)
{
    const bootp_msg *message = request.message;
    const bool giaddr_ok =
        message->giaddr == 0 || is_unicast_address(server_socket, message->giaddr);
    const bool ciaddr_ok =
        message->ciaddr == 0 || is_unicast_address(server_socket, message->ciaddr);
    if (giaddr_ok && ciaddr_ok)
        return true;
    if (debug_level > 1) {
        char gateway[INET_ADDRSTRLEN];
        std::strcpy(gateway, address_text(message->giaddr));
        log_report(6, "request with gateway %s and client address %s names no host", gateway,
                   address_text(message->ciaddr));
    }
    return false;
}

// A request, handled from the database as it stands.
static void dispatch_message(const checked_request &request)
{
    // The boot server port takes requests alone, and no one else answers
    // what it leaves unanswered.
    if (request.boot_server_port && request.message->op != BOOTREQUEST) {
        counts.refused++;
        return;
    }
    switch (request.message->op) {
    case BOOTREQUEST: {
        count_request_kind(request.dhcp.type, request.dhcp.fault != dhcp_type_fault::none);
        if (!names_hosts_only(request)) {
            counts.requests++;
            counts.hostile++;
            break;
        }
        // Another server may answer what this one did not; its reply is
        // passed on as the answer to this request alone.
        if (!is_reply(serve_request(request)) && !request.boot_server_port)
            note_heard_request(request.message->xid, request.message->chaddr, request.hlen,
                               request.ifindex,
                               request.message->giaddr ? request.sender.sin_addr.s_addr : 0,
                               monotonic_ms());
        break;
    }
    case BOOTREPLY:
        forward_reply(request);
        break;
    default:
        counts.refused++;
        break;
    }
}

void handle_message(std::uint8_t *octets, std::size_t length, const sockaddr_in &sender)
{
    checked_request request;
    if (make_request(octets, length, sender, 0, &request) < 0)
        return;
    check_configuration(0);
    dispatch_message(request);
}

void serve_answered_requests()
{
    checked_request request;
    while (take_answered_request(&request)) {
        check_configuration(0);
        serve_request(request);
    }
}

namespace {

// One buffer for each message of a receive batch, with room for the
// interface it came in by.
struct receive_slot {
    alignas(8) std::uint8_t octets[request_buffer_size];
    sockaddr_in sender;
    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
};
receive_slot *receive_slots = nullptr;
mmsghdr receive_headers[receive_batch];

void allocate_receive_buffers()
{
    if (receive_slots)
        return;
    receive_slots = static_cast<receive_slot *>(std::calloc(receive_batch, sizeof(receive_slot)));
    if (!receive_slots)
        fatal_report("malloc failed");
}

// The interface a datagram came in by, when the socket said; 0 otherwise.
unsigned receiving_interface(msghdr &header)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    return 0;
}

// One received datagram, as the loop takes it on.
// *checked tells whether the batch's configuration check has been made.
void take_datagram(receive_slot &slot, msghdr &header, ssize_t length,
                   bool *checked, bool boot_server)
{
    if (length <= 0)
        return;
    if (debug_level > 1)
        log_report(6, "recvd pkt from IP addr %s", inet_ntoa(slot.sender.sin_addr));
    checked_request request;
    // The buffer bounds the length: what fails the check is short.
    if (make_request(slot.octets, static_cast<std::size_t>(length), slot.sender,
                     receiving_interface(header), &request) < 0) {
        if (debug_level > 0)
            log_report(6, "received short packet");
        counts.refused++;
        return;
    }
    request.boot_server_port = boot_server;
    if (!*checked) {
        check_configuration(0);
        *checked = true;
    }
    dispatch_message(request);
}

} // namespace

// Every datagram of a batch has a buffer of its own; each message is still
// handled alone and in order, and the replies leave together afterwards.
// The configuration file is checked once a batch, before its first message
// is handled: every message of the batch came before that check, so each is
// answered from a database at least as new as the file was when it arrived.
void serve_receive_batch()
{
    serve_receive_batch(server_socket);
}

void serve_receive_batch(int socket)
{
    allocate_receive_buffers();
    for (int i = 0; i < receive_batch; i++) {
        receive_slot &slot = receive_slots[i];
        slot.part = {slot.octets, request_buffer_size};
        receive_headers[i] = {};
        msghdr &header = receive_headers[i].msg_hdr;
        header.msg_name = &slot.sender;
        header.msg_namelen = sizeof slot.sender;
        header.msg_iov = &slot.part;
        header.msg_iovlen = 1;
        header.msg_control = slot.control;
        header.msg_controllen = sizeof slot.control;
    }
    int count = receive_batch_hook(socket, receive_headers, receive_batch);
    if (count <= 0)
        return;
    count = std::min(count, receive_batch);
    gather_replies(true);
    system_log_gather(true);
    // Replies leave together after the batch: each waited as long as the
    // batch took.
    const std::int64_t taken_us = monotonic_us();
    const std::uint64_t replied = replies(counts);
    bool checked = false;
    for (int i = 0; i < count; i++)
        take_datagram(receive_slots[i], receive_headers[i].msg_hdr,
                      static_cast<ssize_t>(receive_headers[i].msg_len), &checked,
                      socket == boot_server_socket && socket != server_socket);
    gather_replies(false);
    count_reply_time(static_cast<std::uint64_t>(monotonic_us() - taken_us),
                     replies(counts) - replied);
    system_log_gather(false);
}

[[noreturn]] static void service_loop(const sigset_t *wait_mask)
{
    allocate_receive_buffers();
    // Inactivity counts from the last datagram or signal, not from the
    // resolver's own wake-ups.
    const std::int64_t inactivity_ms =
        wait_limit ? static_cast<std::int64_t>(wait_limit->tv_sec) * 1000 +
                         wait_limit->tv_usec / 1000
                   : -1;
    std::int64_t active_at = monotonic_ms();
    for (;;) {
        act_on_signals();
        notify_status(monotonic_ms());

        fd_set readers;
        fd_set writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        FD_SET(server_socket, &readers);
        int max_fd = server_socket;
        if (boot_server_socket >= 0) {
            FD_SET(boot_server_socket, &readers);
            max_fd = std::max(max_fd, boot_server_socket);
        }
        const int loader_fd = loader_ready_fd();
        if (loader_fd >= 0) {
            FD_SET(loader_fd, &readers);
            max_fd = std::max(max_fd, loader_fd);
        }
        const int watch_fd = host_watch_fd();
        if (watch_fd >= 0) {
            FD_SET(watch_fd, &readers);
            max_fd = std::max(max_fd, watch_fd);
        }
        resolver_add_sockets(&readers, &writers, &max_fd);
        metrics_add_sockets(&readers, &writers, &max_fd);
        control_add_sockets(&readers, &writers, &max_fd);
        int log_fd = system_log_waiting_socket();
        if (log_fd >= 0) {
            FD_SET(log_fd, &writers);
            max_fd = std::max(max_fd, log_fd);
        }
        std::int64_t wait_ms = -1;
        if (inactivity_ms >= 0)
            wait_ms = std::max<std::int64_t>(0, active_at + inactivity_ms - monotonic_ms());
        for (int due : {resolver_wait_ms(), parked_wait_ms(), notify_wait_ms(monotonic_ms()),
                        metrics_wait_ms(), control_wait_ms()})
            if (due >= 0 && (wait_ms < 0 || due < wait_ms))
                wait_ms = due;
        timespec limit{};
        timespec *limit_ptr = nullptr;
        if (wait_ms >= 0) {
            limit.tv_sec = static_cast<time_t>(wait_ms / 1000);
            limit.tv_nsec = static_cast<long>(wait_ms % 1000) * 1000000L;
            limit_ptr = &limit;
        }
        int ready = pselect(max_fd + 1, &readers, &writers, nullptr, limit_ptr, wait_mask);
        if (ready < 0) {
            if (errno != EINTR)
                log_report(3, "select: %s", errno_text());
            active_at = monotonic_ms();
            resolver_after_wait(nullptr, nullptr);
            expire_parked_requests();
            serve_answered_requests();
            continue;
        }
        resolver_after_wait(&readers, &writers);
        metrics_after_wait(&readers, &writers);
        control_after_wait(&readers, &writers);
        expire_parked_requests();
        // A finished load goes in between two batches.
        if (loader_fd >= 0 && FD_ISSET(loader_fd, &readers)) {
            take_finished_load();
            take_waiting_host_changes();
        }
        if (watch_fd >= 0 && FD_ISSET(watch_fd, &readers))
            take_host_changes();
        if (log_fd >= 0 && FD_ISSET(log_fd, &writers))
            system_log_flush();
        serve_answered_requests();
        const bool boot_server_ready =
            ready > 0 && boot_server_socket >= 0 && FD_ISSET(boot_server_socket, &readers);
        if (boot_server_ready)
            serve_receive_batch(boot_server_socket);
        if (ready > 0 && FD_ISSET(server_socket, &readers)) {
            active_at = monotonic_ms();
            serve_receive_batch();
            continue;
        }
        if (boot_server_ready) {
            active_at = monotonic_ms();
            continue;
        }
        if (inactivity_ms >= 0 && monotonic_ms() - active_at >= inactivity_ms) {
            system_log(LOG_INFO, "exiting after %ld minutes of inactivity", inactivity_minutes());
            // Lines still waiting get their last chance to leave.
            system_log_flush();
            std::exit(0);
        }
    }
}

// ---------------------------------------------------------------------------
// Start-up

static std::uint16_t service_port(const char *name, std::uint16_t fallback)
{
    servent *service = getservbyname(name, "udp");
    if (service)
        return ntohs(static_cast<std::uint16_t>(service->s_port));
    log_report(3, "udp/%s: unknown service -- assuming port %d", name, fallback);
    return fallback;
}

// Under inetd descriptor 0 is the bound UDP socket.
static void detect_inetd()
{
    server_socket = 0;
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    errno = 0;
    standalone_mode = true;
    if (getsockname(0, reinterpret_cast<sockaddr *>(&bound), &bound_length) == 0) {
        if (bound.sin_family == AF_INET) {
            standalone_mode = false;
            server_port = ntohs(bound.sin_port);
        } else {
            log_report(6, "getsockname: not an INET socket");
        }
    }
}

// The host's own name may be known only to the system's name service
// switch (nss-myhostname, LDAP), which the resolver library does not read;
// nothing is served yet, so start-up may wait for it.
static int system_host_addr(const char *name, in_addr_t *address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return -1;
    *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 0;
}

static void learn_own_name()
{
    if (gethostname(my_hostname, sizeof my_hostname - 1) < 0) {
        std::fputs("corvane: can't get hostname\n", stderr);
        std::exit(1);
    }
    my_hostname[sizeof my_hostname - 1] = '\0';
}

// The name service may answer from the network, so this runs once the
// process has given up what it does not need.
static void learn_own_address()
{
    if (lookup_host_addr(my_hostname, &my_addr) < 0 && system_host_addr(my_hostname, &my_addr) < 0) {
        // A host without a line for its own name (a container, a minimal
        // image) still serves: every reply names the address facing its
        // client, and this one stands in only where no interface is near.
        // Exiting here would make each request under socket activation a
        // failed start, until systemd stops listening altogether.
        my_addr = first_interface_address();
        system_log(LOG_WARNING, "own host name %s does not resolve: using the interface addresses",
                   escaped(my_hostname).text);
    }
}

static void detach()
{
    if (debug_level < 3) {
        pid_t child = fork();
        if (child != 0)
            std::exit(0);  // the parent, and a failed fork, end here
        if (setsid() < 0)
            std::perror("setsid");
    }
    wait_limit = nullptr;
}

// The standalone server's socket on the PXE boot server port, for the
// clients of proxy networks; without it the server still answers on its
// own port.
static void open_boot_server_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(boot_server_port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0) {
        boot_server_socket = fd;
        return;
    }
    log_report(3, "bind port %u: %s", boot_server_port, errno_text());
    if (fd >= 0)
        close(fd);
}

// The standalone server's own socket on the bootps port; under inetd the
// socket arrives bound. Both learn the client port and may broadcast.
static void open_server_socket()
{
    if (standalone_mode) {
        server_socket = socket(AF_INET, SOCK_DGRAM, 0);
        if (server_socket < 0)
            fatal_report("socket: %s", errno_text());
        server_port = service_port("bootps", 67);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(server_port);
        if (bind(server_socket, reinterpret_cast<sockaddr *>(&any), sizeof any) < 0)
            fatal_report("bind: %s", errno_text());
        open_boot_server_socket();
    }
    keep_only_arp_capability(run_as_user);
    client_port = service_port("bootpc", 68);
    // Replies to clients the database cannot pair with an address go out
    // to the limited broadcast address.
    int on = 1;
    if (setsockopt(server_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
        log_report(3, "setsockopt(SO_BROADCAST): %s", errno_text());
    // Each request learns the interface it came in by.
    for (int fd : {server_socket, boot_server_socket})
        if (fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0)
            log_report(3, "setsockopt(IP_PKTINFO): %s", errno_text());
}

int corvane_main(int argc, char **argv)
{
    sigset_t wait_mask;
    block_signals(&wait_mask);
    if (argc > 0 && argv[0]) {
        const char *slash = std::strrchr(argv[0], '/');
        progname = slash ? slash + 1 : argv[0];
    }
    log_report_stderr(0);
    system_log(LOG_NOTICE, "%s", version_banner);
    allocate_receive_buffers();

    take_passed_sockets();
    detect_inetd();
    wait_limit = &inactivity_timeout;
    parse_arguments(argc, argv);
    learn_own_name();
    if (standalone_mode)
        detach();
    if (start_directory && chdir(start_directory) < 0)
        log_report(3, "%s: chdir failed", start_directory);

    install_catchers();
    capture_time_offset();
    // Port 67 is bound while the process may, and then it drops to the
    // user and the one capability it serves with, before anything reads a
    // name server's answer or the configuration, and before the loader
    // thread exists (capabilities are each thread's own). The metrics
    // listener of -m binds in the same privileged moment.
    start_metrics();
    start_control(passed_control_listener());
    control_reload_hook = reload_for_control;
    open_server_socket();
    learn_own_address();
    make_indexes();
    read_host_directories = true;
    reload_database(1);
    use_background_loads(true);
    whole_reload_hook = reload_for_host_change;
    start_host_watch();
    // inetd hands over port 67 alone, and a standalone bind may fail.
    if (boot_server_socket < 0 && has_proxy_networks())
        system_log(LOG_WARNING, "no socket on port %u: PXE clients that ask there get no answer",
                   boot_server_port);

    notify_ready(monotonic_ms());
    service_loop(&wait_mask);
}
