#include "corvane.h"

#include "Version.h"
#include "counters.h"
#include "dhcp.h"
#include "dovend.h"
#include "dumptab.h"
#include "getif.h"
#include "hash.h"
#include "hwaddr.h"
#include "lookup.h"
#include "netboot.h"
#include "notify.h"
#include "readfile.h"
#include "report.h"
#include "rfc1048.h"
#include "tzone.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netdb.h>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

std::uint8_t *request_buffer = nullptr;
int request_length = 0;
sockaddr_in from_address;
volatile sig_atomic_t reload_pending = 0;
volatile sig_atomic_t dump_pending = 0;

// ---------------------------------------------------------------------------
// Command line

[[noreturn]] void print_usage()
{
    std::fputs("usage:  corvane [-d level] [-i] [-s] [-t timeout] [-u user] [configfile "
               "[dumpfile]]\n"
               "\t -c n\tset current directory\n"
               "\t -d n\tset debug level\n"
               "\t -i\tforce inetd mode (run as child of inetd)\n"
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
                std::fprintf(stderr, "%s: invalid user specification\n", progname);
                break;
            }
            run_as_user = value;
            break;
        }
        case 'i':
            standalone_mode = false;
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

// ---------------------------------------------------------------------------
// Sending replies

int platform_send_batch(int socket, mmsghdr *messages, unsigned count)
{
    // Never wait for room: replies to addresses nobody answers sit in the
    // kernel's ARP queue and would stall the loop for everyone.
    return sendmmsg(socket, messages, count, MSG_DONTWAIT);
}
message_batch_fn send_batch_hook = platform_send_batch;

int platform_receive_batch(int socket, mmsghdr *messages, unsigned count)
{
    return recvmmsg(socket, messages, count, MSG_DONTWAIT, nullptr);
}
message_batch_fn receive_batch_hook = platform_receive_batch;

namespace {

// The replies to one receive batch wait here and leave in one call.
struct queued_reply {
    sockaddr_in to;
    iovec part;
    interface_control control;
};
queued_reply reply_queue[receive_batch];
mmsghdr reply_headers[receive_batch];
int queued_replies = 0;
bool holding_replies = false;

void fill_reply_message(queued_reply &slot, msghdr &message, const void *data,
                        std::size_t length, const reply_destination &where)
{
    slot.to = where.to;
    slot.part = {const_cast<void *>(data), length};
    message = {};
    message.msg_name = &slot.to;
    message.msg_namelen = sizeof slot.to;
    message.msg_iov = &slot.part;
    message.msg_iovlen = 1;
    aim_at_interface(message, slot.control, where.ifindex, where.source);
}

void flush_replies()
{
    int done = 0;
    while (done < queued_replies) {
        int sent = send_batch_hook(server_socket, reply_headers + done,
                                   static_cast<unsigned>(queued_replies - done));
        if (sent <= 0) {
            // The first reply left waiting failed; the rest still go.
            log_report(3, "sendto: %s", errno_text());
            done++;
            continue;
        }
        done += sent;
    }
    queued_replies = 0;
}

} // namespace

int send_reply(const void *data, std::size_t length, const reply_destination &where)
{
    if (holding_replies) {
        // A full queue leaves first, so replies keep their order.
        if (queued_replies == receive_batch)
            flush_replies();
        int slot = queued_replies++;
        fill_reply_message(reply_queue[slot], reply_headers[slot].msg_hdr, data, length, where);
        return 0;
    }
    queued_reply slot;
    mmsghdr header;
    fill_reply_message(slot, header.msg_hdr, data, length, where);
    return send_batch_hook(server_socket, &header, 1) == 1 ? 0 : -1;
}

void hold_replies(bool hold)
{
    holding_replies = hold;
    if (!hold)
        flush_replies();
}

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

static void act_on_signals()
{
    if (reload_pending) {
        reload_pending = 0;
        reload_database(1);
    }
    if (dump_pending) {
        dump_pending = 0;
        write_dump(dump_path);
        char line[counter_line_size];
        format_counter_line(line, counts);
        system_log(LOG_INFO, "%s", line);
    }
}

int check_request(checked_request *request)
{
    if (!request_buffer || request_length < 0 ||
        request_length > static_cast<int>(request_buffer_size))
        return -1;
    const auto received = static_cast<std::size_t>(request_length);
    if (received < bootp_msg_size) {
        if (!short_dhcp_message(request_buffer, received))
            return -1;
        // A DHCP message's options field has no minimum size; the rest of
        // the BOOTP layout reads as pad options, so nothing of an earlier
        // datagram shows through.
        std::memset(request_buffer + received, 0, bootp_msg_size - received);
        request_length = static_cast<int>(bootp_msg_size);
    }
    auto *message = reinterpret_cast<bootp_msg *>(request_buffer);
    request->message = message;
    request->length = static_cast<std::size_t>(request_length);
    request->hlen = std::min<int>(message->hlen, sizeof message->chaddr);
    return 0;
}

// The message in request_buffer, handled from the database as it stands.
static void dispatch_message()
{
    checked_request request;
    if (check_request(&request) < 0)
        return;
    switch (request.message->op) {
    case BOOTREQUEST:
        serve_request(request);
        break;
    case BOOTREPLY:
        forward_reply(request);
        break;
    default:
        counts.refused++;
        break;
    }
}

void handle_message()
{
    checked_request request;
    if (check_request(&request) < 0)
        return;
    reload_database(0);
    dispatch_message();
}

static std::uint8_t *receive_buffers = nullptr;

// One buffer for each message of a receive batch; the first is the one every
// path outside the loop sees.
static void allocate_receive_buffers()
{
    if (receive_buffers)
        return;
    receive_buffers = static_cast<std::uint8_t *>(std::calloc(receive_batch, request_buffer_size));
    if (!receive_buffers)
        fatal_report("malloc failed");
    request_buffer = receive_buffers;
}

// One received datagram, as the loop takes it on.
// *checked tells whether the batch's configuration check has been made.
static void take_datagram(ssize_t length, bool *checked)
{
    if (length <= 0)
        return;
    if (debug_level > 1)
        log_report(6, "recvd pkt from IP addr %s", inet_ntoa(from_address.sin_addr));
    if (length < static_cast<ssize_t>(bootp_msg_size) &&
        !short_dhcp_message(request_buffer, static_cast<std::size_t>(length))) {
        if (debug_level > 0)
            log_report(6, "received short packet");
        counts.refused++;
        return;
    }
    if (!*checked) {
        reload_database(0);
        *checked = true;
    }
    request_length = static_cast<int>(length);
    dispatch_message();
}

// Every datagram of a batch has a buffer of its own so that the replies can
// leave together afterwards; each message is still handled alone and in
// order. The configuration file is checked once a batch, before its first
// message is handled: every message of the batch came before that check, so
// each is answered from a database at least as new as the file was when it
// arrived.
void serve_receive_batch()
{
    static mmsghdr headers[receive_batch];
    static iovec parts[receive_batch];
    static sockaddr_in senders[receive_batch];
    allocate_receive_buffers();
    for (int i = 0; i < receive_batch; i++) {
        parts[i] = {receive_buffers + i * request_buffer_size, request_buffer_size};
        headers[i] = {};
        headers[i].msg_hdr.msg_name = &senders[i];
        headers[i].msg_hdr.msg_namelen = sizeof senders[i];
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    int count = receive_batch_hook(server_socket, headers, receive_batch);
    if (count <= 0)
        return;
    count = std::min(count, receive_batch);
    hold_replies(true);
    system_log_hold(true);
    bool checked = false;
    for (int i = 0; i < count; i++) {
        request_buffer = receive_buffers + i * request_buffer_size;
        from_address = senders[i];
        take_datagram(static_cast<ssize_t>(headers[i].msg_len), &checked);
    }
    hold_replies(false);
    system_log_hold(false);
    request_buffer = receive_buffers;
}

static std::int64_t monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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
        resolver_add_sockets(&readers, &writers, &max_fd);
        int log_fd = system_log_waiting_socket();
        if (log_fd >= 0) {
            FD_SET(log_fd, &writers);
            max_fd = std::max(max_fd, log_fd);
        }
        std::int64_t wait_ms = -1;
        if (inactivity_ms >= 0)
            wait_ms = std::max<std::int64_t>(0, active_at + inactivity_ms - monotonic_ms());
        int resolver_ms = resolver_wait_ms();
        if (resolver_ms >= 0 && (wait_ms < 0 || resolver_ms < wait_ms))
            wait_ms = resolver_ms;
        int status_ms = notify_wait_ms(monotonic_ms());
        if (status_ms >= 0 && (wait_ms < 0 || status_ms < wait_ms))
            wait_ms = status_ms;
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
            serve_answered_requests();
            continue;
        }
        resolver_after_wait(&readers, &writers);
        if (log_fd >= 0 && FD_ISSET(log_fd, &writers))
            system_log_flush();
        serve_answered_requests();
        if (ready > 0 && FD_ISSET(server_socket, &readers)) {
            active_at = monotonic_ms();
            serve_receive_batch();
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

static void learn_own_identity()
{
    if (gethostname(my_hostname, sizeof my_hostname - 1) < 0) {
        std::fputs("corvane: can't get hostname\n", stderr);
        std::exit(1);
    }
    my_hostname[sizeof my_hostname - 1] = '\0';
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
    }
    keep_only_arp_capability(run_as_user);
    client_port = service_port("bootpc", 68);
    // Replies to clients the database cannot pair with an address go out
    // to the limited broadcast address.
    int on = 1;
    if (setsockopt(server_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
        log_report(3, "setsockopt(SO_BROADCAST): %s", errno_text());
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

    detect_inetd();
    wait_limit = &inactivity_timeout;
    parse_arguments(argc, argv);
    learn_own_identity();
    if (standalone_mode)
        detach();
    if (start_directory && chdir(start_directory) < 0)
        log_report(3, "%s: chdir failed", start_directory);

    install_catchers();
    capture_time_offset();
    make_indexes();
    reload_database(1);

    open_server_socket();
    notify_ready(monotonic_ms());
    service_loop(&wait_mask);
}

// ---------------------------------------------------------------------------
// Request processing and reply delivery


namespace {

constexpr std::size_t sname_size = sizeof(bootp_msg{}.sname);
constexpr std::size_t file_size = sizeof(bootp_msg{}.file);
constexpr std::size_t vend_offset = offsetof(bootp_msg, vend);
constexpr std::size_t magic_size = sizeof vm_rfc1048;

// The entry's bc= rule that this request matched, if any; an HTTP boot
// client so matched is told its class back in option 60.
struct boot_answer {
    bool by_rule = false;
    bool http = false;
    boot_rule rule{};
};

// The vendor class of clients that name themselves instead of being listed.
constexpr std::string_view norvalix_class = "Norvalix";
// Room for a host name taken from a vendor area; no valid name is longer.
constexpr std::size_t class_host_name_size = 256;

// Hardware addresses whose requests leave no system log lines.
constexpr std::string_view quiet_prefixes[] = {"08.00.09", "00.00.C0.8D.BE.2C"};

constexpr int boot_block_size = 512;

// ZOR area layout: offsets in the vendor area.
constexpr std::size_t zor_flags_at = 4;
constexpr std::size_t zor_subnet_mask_at = 8;
constexpr std::size_t zor_gateway_at = 12;
constexpr std::size_t zor_domain_server_at = 16;
constexpr std::size_t zor_name_server_at = 24;
constexpr std::size_t zor_time_server_at = 32;
constexpr std::uint32_t zor_subnet_mask_valid = 1;

// Set anew by every request, from its own hardware address.
int quiet = 0;

// A held request is being served again: the lines its first pass wrote are
// not written twice.
bool serving_again = false;

const char *dotted(in_addr_t address)
{
    // Written by hand: every request's log lines carry one or two of these.
    static char text[INET_ADDRSTRLEN];
    std::uint8_t octets[4];
    std::memcpy(octets, &address, sizeof octets);
    char *p = text;
    for (int i = 0; i < 4; i++) {
        if (i)
            *p++ = '.';
        unsigned v = octets[i];
        if (v >= 100)
            *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10)
            *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
    }
    *p = '\0';
    return text;
}

const char *type_name_of(int type)
{
    const hw_info_row *row = hw_info_for(type);
    return row ? row->type_name : "Unknown";
}

bool is_quiet(std::string_view hw_text)
{
    for (std::string_view prefix : quiet_prefixes)
        if (hw_text.starts_with(prefix))
            return true;
    return false;
}

// A field's text: up to its first zero octet, never beyond the field.
std::string_view field_text(const char *field, std::size_t size)
{
    return {field, strnlen(field, size)};
}

// A name the client chose may be sized only when it stays below the
// current directory: relative, and no ".." component.
bool is_plain_relative(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    for (;;) {
        std::size_t slash = path.find('/');
        if (path.substr(0, slash) == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

// tftpdir/, homedir/ and the boot file into the file field, each part only
// when set and when it fits; the field always ends in a zero octet. A URL
// goes out as it is written.
void compose_boot_path(char *file, const host_entry *entry, std::string_view bootfile)
{
    std::size_t room = file_size;
    char *p = file;
    auto add_directory = [&](host_flags flag, const shared_string *directory) {
        if (!has(entry, flag) || !directory)
            return;
        std::size_t n = std::strlen(directory->text);
        if (n + 1 < room) {
            std::memcpy(p, directory->text, n);
            p[n] = '/';
            p += n + 1;
            room -= n + 1;
        }
    };
    if (!is_boot_url(bootfile)) {
        add_directory(F_tftpdir, entry->tftpdir);
        add_directory(F_homedir, entry->homedir);
    }
    std::size_t n = bootfile.size();
    if (n + 1 < room) {
        std::memcpy(p, bootfile.data(), n);
        p += n;
    }
    // Each part left at least one octet of room behind it.
    *p = '\0';
}

void put_address_at(std::uint8_t *area, std::size_t offset, in_addr_t address)
{
    std::memcpy(area + offset, &address, sizeof address);
}

} // namespace

namespace {

bool searchable_by_all(const char *directory)
{
    struct stat status;
    return stat(directory, &status) == 0 && S_ISDIR(status.st_mode) &&
           (status.st_mode & S_IXOTH) != 0;
}

// Every directory of an absolute path, from "/" to the path itself.
bool each_directory_searchable(const char *absolute)
{
    char prefix[PATH_MAX];
    std::size_t length = std::strlen(absolute);
    if (absolute[0] != '/' || length >= sizeof prefix)
        return false;
    if (!searchable_by_all("/"))
        return false;
    for (std::size_t i = 1; i <= length; i++) {
        if (i < length && absolute[i] != '/')
            continue;
        if (absolute[i - 1] == '/')
            continue;  // "//" or the root itself
        std::memcpy(prefix, absolute, i);
        prefix[i] = '\0';
        if (!searchable_by_all(prefix))
            return false;
    }
    return true;
}

// A boot file is served to anyone who asks, so it is sized only when
// anyone could reach it: the directory and every one on the way to it, as
// written and as it resolves, may be searched by all.
bool directory_open_to_all(std::string_view directory)
{
    char absolute[PATH_MAX];
    std::size_t at = 0;
    if (directory.empty() || directory.front() != '/') {
        if (!getcwd(absolute, sizeof absolute))
            return false;
        at = std::strlen(absolute);
        if (at + 1 < sizeof absolute)
            absolute[at++] = '/';
    }
    if (at + directory.size() >= sizeof absolute)
        return false;
    std::memcpy(absolute + at, directory.data(), directory.size());
    absolute[at + directory.size()] = '\0';
    if (!each_directory_searchable(absolute))
        return false;
    char resolved[PATH_MAX];
    return realpath(absolute, resolved) && each_directory_searchable(resolved);
}

} // namespace

int boot_file_octets(const char *path, std::int32_t *size)
{
    std::string_view file(path);
    std::size_t slash = file.rfind('/');
    std::string_view directory = slash == std::string_view::npos ? "."
                                 : slash == 0                    ? "/"
                                                                 : file.substr(0, slash);
    if (!directory_open_to_all(directory))
        return -1;
    struct stat status;
    if (stat(path, &status) < 0 || (status.st_mode & S_IROTH) == 0)
        return -1;
    // A size beyond the 32-bit count is held at its largest value, not wrapped.
    *size = status.st_size > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(status.st_size);
    return 0;
}

int vendor_class_name(const checked_request &request, char *name, std::size_t size)
{
    const bootp_msg *message = request.message;
    if (size == 0)
        return -1;
    if (std::memcmp(message->vend, vm_rfc1048, magic_size) != 0)
        return -1;
    const auto *base = reinterpret_cast<const std::uint8_t *>(message);
    const std::size_t limit = request.length;
    // The octet at vendor-area position i, when the client sent it: option
    // lengths near the end of the area point behind it.
    auto octet_at = [&](std::size_t i, std::uint8_t *value) {
        if (vend_offset + i >= limit)
            return false;
        *value = base[vend_offset + i];
        return true;
    };

    bool matched = false;
    bool have_name = false;
    std::size_t name_at = 0;
    std::size_t i = magic_size;
    while (i < vend_size) {
        std::uint8_t tag = base[vend_offset + i];
        if (tag == tag_pad) {
            i++;
            continue;
        }
        if (tag == tag_end)
            break;
        std::uint8_t length;
        if (!octet_at(i + 1, &length))
            break;
        if (tag == tag_vendor_class) {
            std::size_t class_at = vend_offset + i + 2;
            if (length != norvalix_class.size() || class_at + norvalix_class.size() > limit ||
                std::memcmp(base + class_at, norvalix_class.data(), norvalix_class.size()) != 0)
                return -1;
            matched = true;
            // The host name follows the class directly: a length octet and
            // the name, without a tag of its own.
            std::size_t name_length_at = i + 2 + norvalix_class.size();
            have_name = true;
            name_at = name_length_at + 1;
            std::uint8_t name_length;
            if (!octet_at(name_length_at, &name_length))
                break;
            i = name_at + name_length;
            continue;
        }
        if (tag == tag_host_name) {
            have_name = true;
            name_at = i + 2;
        }
        i += 2u + length;
    }
    if (!matched || !have_name)
        return -1;

    // The name ends at its zero octet or at the end of what was received.
    std::size_t n = 0;
    for (std::size_t at = vend_offset + name_at; at < limit && base[at] != 0; at++) {
        if (n + 1 >= size)
            return -1;
        name[n++] = static_cast<char>(base[at]);
    }
    name[n] = '\0';
    return n == 0 ? -1 : 0;
}

int vendor_class_address(const checked_request &request, in_addr_t *address)
{
    char name[class_host_name_size];
    if (vendor_class_name(request, name, sizeof name) < 0)
        return -1;
    return resolve_client_name(name, address);
}

int client_file_octets(const char *tree, const char *path, std::int32_t *size)
{
    if (!tree || tree[0] == '\0' || !path || path[0] == '\0')
        return -1;
    if (!directory_open_to_all(tree))
        return -1;
    // The client chose the name: it is resolved beneath the boot tree only,
    // a directory at a time, each of which all may search, and no link,
    // "..", absolute name or /proc link leads out of it. An O_PATH
    // descriptor never waits, not even on a FIFO.
    int fd = open(tree, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::string_view rest(path);
    char component[NAME_MAX + 1];
    for (;;) {
        std::size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        if (name.size() >= sizeof component) {
            close(fd);
            return -1;
        }
        std::memcpy(component, name.data(), name.size());
        component[name.size()] = '\0';
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
        if (name.empty())
            continue;
        int inner = static_cast<int>(syscall(SYS_openat2, fd, component, &how, sizeof how));
        close(fd);
        struct stat status;
        if (inner < 0)
            return -1;
        if (fstat(inner, &status) < 0 || !S_ISDIR(status.st_mode) ||
            (status.st_mode & S_IXOTH) == 0) {
            close(inner);
            return -1;
        }
        fd = inner;
    }
    int directory_fd = fd;
    fd = static_cast<int>(syscall(SYS_openat2, directory_fd, component, &how, sizeof how));
    close(directory_fd);
    if (fd < 0)
        return -1;
    struct stat status;
    int result = fstat(fd, &status);
    close(fd);
    if (result < 0 || !S_ISREG(status.st_mode) || (status.st_mode & S_IROTH) == 0)
        return -1;
    *size = status.st_size > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(status.st_size);
    return 0;
}

namespace {

// A request for another server is dropped; one for no server in particular
// gets this server's name.
bool addressed_to_us(bootp_msg *message, int hlen, bool *filled)
{
    std::string_view sname = field_text(message->sname, sname_size);
    *filled = sname.empty();
    if (sname.empty()) {
        // A name of 64 characters or more is cut to leave its zero octet.
        std::size_t n = std::min(std::strlen(my_hostname), sname_size - 1);
        std::memcpy(message->sname, my_hostname, n);
        message->sname[n] = '\0';
        return true;
    }
    if (sname == std::string_view(my_hostname))
        return true;
    if (debug_level > 0)
        log_report(6, "ignoring request for server %s from client at %s address %s",
                   escaped(sname).text, type_name_of(message->htype),
                   hw_addr_text(message->chaddr, hlen));
    return false;
}

// The entry of a client that knows its address, or nullptr.
host_entry *find_client_by_ip(const bootp_msg *message)
{
    system_log(LOG_INFO, "req from IP addr %s", dotted(message->ciaddr));
    host_entry *entry = find_by_ip(message->ciaddr);
    if (!entry)
        entry = find_net_entry(message->ciaddr);
    if (!entry && !quiet)
        system_log(LOG_NOTICE, "IP address not found: %s", dotted(message->ciaddr));
    return entry;
}

// Where a request comes from, for the resolver's share of questions: the
// relay agent, or the client itself when it is not relayed.
in_addr_t request_source(const checked_request &request)
{
    return request.message->giaddr ? request.message->giaddr : from_address.sin_addr.s_addr;
}

// The entry of a client that does not know its address, by its hardware
// address or its vendor class; yiaddr is set from what was found. When the
// client's name is still being asked for, asked holds it and there is no
// entry yet.
host_entry *find_client_by_hw(const checked_request &request, bool *arp_vouched,
                              char (&asked)[class_host_name_size])
{
    bootp_msg *message = request.message;
    asked[0] = '\0';
    if (!quiet && !serving_again)
        system_log(LOG_INFO, "req from hw addr %s, gw %s\n",
                   hw_addr_text(message->chaddr, request.hlen), dotted(message->giaddr));
    const hw_info_row *row = hw_info_for(message->htype);
    int key_length = row ? row->addr_len : request.hlen;
    if (message->hlen != key_length && !serving_again)
        log_report(5, "bad addr len from %s address %s", type_name_of(message->htype),
                   hw_addr_text(message->chaddr, key_length));
    host_entry *entry = nullptr;
    // No entry carries a type without a row, so only listed types are
    // looked up by hardware address.
    if (row)
        entry = find_by_hw(message->htype, message->chaddr);
    if (entry) {
        message->yiaddr = entry->ip_addr;
        // The database pairs this address with these hardware octets.
        *arp_vouched = has(entry, F_ip_addr) && entry->ip_addr != 0 &&
                       message->hlen == key_length;
    } else {
        char name[class_host_name_size];
        in_addr_t named;
        int found = vendor_class_name(request, name, sizeof name) == 0
                        ? resolve_client_name(name, &named, request_source(request))
                        : -1;
        if (found == lookup_waiting) {
            std::memcpy(asked, name, sizeof name);
            return nullptr;
        }
        if (found == 0) {
            message->yiaddr = named;
            entry = find_by_ip(named);
            if (!entry)
                entry = find_net_entry(named);
        }
    }
    if (!entry && !quiet)
        system_log(LOG_NOTICE, "unknown hw addr %s gw %s",
                   hw_addr_text(message->chaddr, request.hlen), dotted(message->giaddr));
    return entry;
}

// ---------------------------------------------------------------------------
// DHCP clients, answered from the same entries

// The encoder's run of options for a DHCP reply; no reply has room for more.
constexpr std::size_t dhcp_scratch_size = 2048;

bool is_own_server_id(in_addr_t id)
{
    return (my_addr != 0 && id == my_addr) || is_own_address(server_socket, id);
}

// Fields that carry options (option 52) hold no name.
void clear_overloaded_fields(bootp_msg *message, const dhcp_request &dhcp)
{
    if (dhcp.overload & 1)
        std::memset(message->file, 0, file_size);
    if (dhcp.overload & 2)
        std::memset(message->sname, 0, sname_size);
}

// Messages that get no reply leave a line at most; true for the ones that
// are answered.
bool note_dhcp_message(const checked_request &request, const dhcp_request &dhcp)
{
    const bootp_msg *message = request.message;
    if (dhcp.type == DHCPDISCOVER || dhcp.type == DHCPREQUEST || dhcp.type == DHCPINFORM)
        return true;
    bool for_us = !dhcp.has_server_id || is_own_server_id(dhcp.server_id);
    if ((dhcp.type == DHCPDECLINE || dhcp.type == DHCPRELEASE) && for_us) {
        in_addr_t address = dhcp.type == DHCPDECLINE ? dhcp.requested : message->ciaddr;
        if (!quiet)
            system_log(LOG_INFO, "%s %s from %s", dhcp_type_name(dhcp.type), dotted(address),
                       dhcp_hw_text(message->chaddr, request.hlen));
    } else if (debug_level > 1) {
        log_report(6, "ignoring %s from %s", dhcp_type_name(dhcp.type),
                   hw_addr_text(message->chaddr, request.hlen));
    }
    return false;
}

// Chooses the reply to a client found in the table and sets its address
// fields; facing becomes this host's address toward the client. 0: none.
std::uint8_t settle_dhcp_reply(const checked_request &request, const dhcp_request &dhcp,
                               in_addr_t *facing)
{
    bootp_msg *message = request.message;
    // A client that knows its address keeps it; it was found by it.
    in_addr_t address = message->ciaddr != 0 ? message->ciaddr : message->yiaddr;
    std::uint8_t reply = choose_dhcp_reply(dhcp, message->ciaddr, address,
                                           dhcp.has_server_id && is_own_server_id(dhcp.server_id));
    if (!reply) {
        if (debug_level > 1)
            log_report(6, "no answer to %s from %s", dhcp_type_name(dhcp.type),
                       hw_addr_text(message->chaddr, request.hlen));
        return 0;
    }
    in_addr_t toward = message->giaddr     ? message->giaddr
                       : message->ciaddr   ? message->ciaddr
                       : address           ? address
                                           : dhcp.requested;
    const interface_record *nearest = best_interface_for(server_socket, toward);
    *facing = nearest ? nearest->address : my_addr;

    if (reply == DHCPNAK) {
        // Held here for the log line until answer_dhcp_nak clears it.
        message->yiaddr = dhcp.has_requested ? dhcp.requested : message->ciaddr;
        message->ciaddr = 0;
    } else if (dhcp.type == DHCPINFORM) {
        message->yiaddr = 0;
    } else {
        message->yiaddr = address;
        if (reply == DHCPOFFER)
            message->ciaddr = 0;
    }
    return reply;
}

std::size_t write_dhcp_reply_area(bootp_msg *message, const dhcp_request &dhcp,
                                  std::uint8_t type, in_addr_t facing, const host_entry *entry,
                                  int boot_file_size, const boot_answer &boot)
{
    static std::uint8_t scratch[dhcp_scratch_size];
    std::memset(scratch, 0, sizeof scratch);
    // A UEFI HTTP boot client takes only a reply that names its own class;
    // the option goes in front of the entry's, where the magic was.
    constexpr std::string_view http_class = "HTTPClient";
    constexpr std::size_t http_option = 2 + http_class.size();
    static_assert(http_option >= magic_size);
    const std::size_t lead = boot.http ? http_option - magic_size : 0;
    write_rfc1048_area(scratch + lead, sizeof scratch - lead, entry, boot_file_size);
    std::span<const std::uint8_t> run(scratch + magic_size, sizeof scratch - magic_size);
    if (boot.http) {
        scratch[0] = tag_vendor_class;
        scratch[1] = static_cast<std::uint8_t>(http_class.size());
        std::memcpy(scratch + 2, http_class.data(), http_class.size());
        run = std::span<const std::uint8_t>(scratch, sizeof scratch);
    }
    return write_dhcp_options(reinterpret_cast<std::uint8_t *>(message), dhcp, type, facing,
                              run, entry);
}

// A DHCPNAK carries no address, no server and no boot file, and is always
// broadcast: by the relay agent (the flag asks it to) or by this host.
void answer_dhcp_nak(const checked_request &request, const dhcp_request &dhcp,
                     const host_entry *entry, in_addr_t facing)
{
    bootp_msg *message = request.message;
    in_addr_t refused = message->yiaddr;
    message->yiaddr = 0;
    message->siaddr = 0;
    std::memset(message->sname, 0, sname_size);
    std::memset(message->file, 0, file_size);
    message->flags = htons(ntohs(message->flags) | broadcast_flag);
    checked_request reply = request;
    reply.length = write_dhcp_options(reinterpret_cast<std::uint8_t *>(message), dhcp, DHCPNAK,
                                      facing, {}, entry);
    dhcp_route route{facing, true};
    deliver_reply(reply, false, 0, false, &route);
    if (!quiet)
        system_log(LOG_INFO, "%s %s to %s", dhcp_type_name(DHCPNAK), dotted(refused),
                   dhcp_hw_text(message->chaddr, request.hlen));
}

// The boot file path into the file field when the client named none; returns
// the octets of the boot file when the entry asks for its size, else 0.
int compose_boot_file(bootp_msg *message, const host_entry *entry, const boot_answer &boot)
{
    bool composed = false;
    if (message->file[0] == '\0' && boot.by_rule) {
        compose_boot_path(message->file, entry, boot.rule.file);
        composed = true;
    } else if (message->file[0] == '\0' && has(entry, F_bootfile) && entry->bootfile) {
        compose_boot_path(message->file, entry, entry->bootfile->text);
        composed = true;
    }
    if (!has(entry, F_boot_size) || !has(entry, F_boot_size_auto))
        return 0;
    char path[file_size + 1];
    std::string_view file = field_text(message->file, file_size);
    std::memcpy(path, file.data(), file.size());
    path[file.size()] = '\0';
    std::int32_t octets = 0;
    // A name the client chose is looked for in the boot tree alone: the
    // entry's td= or, failing it, the directory of -c.
    const char *tree =
        has(entry, F_tftpdir) && entry->tftpdir ? entry->tftpdir->text : start_directory;
    int sized = -1;
    if (composed)
        sized = file.empty() || is_boot_url(file) ? -1 : boot_file_octets(path, &octets);
    else if (is_plain_relative(file))
        sized = client_file_octets(tree, path, &octets);
    if (sized == 0)
        return octets;
    log_report(3, "can not determine boot file size for %s", entry_name(entry));
    return 0;
}

// The vendor area by its magic, the entry's own magic first; a DHCP reply
// (dhcp_reply not 0) always gets RFC 1048 options, which are all its client
// reads. Returns the length of the reply.
std::size_t fill_vendor_area(const checked_request &request, const host_entry *entry,
                             int boot_size_octets, const dhcp_request &dhcp,
                             std::uint8_t dhcp_reply, in_addr_t facing, const boot_answer &boot)
{
    bootp_msg *message = request.message;
    std::size_t length = request.length;
    if (debug_level > 1)
        log_report(6, "vendor magic field is %d.%d.%d.%d", message->vend[0], message->vend[1],
                   message->vend[2], message->vend[3]);
    if (has(entry, F_vendor_magic) && !dhcp_reply)
        std::memcpy(message->vend, entry->vendor_magic, magic_size);
    const char *how;
    if (dhcp_reply) {
        length = write_dhcp_reply_area(message, dhcp, dhcp_reply, facing, entry,
                                       boot_size_octets, boot);
        how = "sending reply (with RFC1048 options)";
    } else if (std::memcmp(message->vend, vm_rfc1048, magic_size) == 0) {
        fill_rfc1048_area(message, entry, boot_size_octets);
        how = "sending reply (with RFC1048 options)";
    } else if (std::memcmp(message->vend, vm_zor, magic_size) == 0) {
        fill_zor_area(message, entry);
        how = "sending reply (with ZOR options)";
    } else {
        how = "sending reply (with no options)";
    }
    if (debug_level > 1)
        log_report(6, "%s", how);
    return length;
}

// Pairs the client's new address with its hardware address in the ARP
// cache; false when the entry was refused.
bool enter_client_in_arp_cache(const checked_request &request)
{
    const bootp_msg *message = request.message;
    if (debug_level > 1)
        log_report(6, "setarp %s - %s", dotted(message->yiaddr),
                   hw_addr_text(message->chaddr, request.hlen));
    return install_arp_entry(server_socket, message->yiaddr, message->chaddr, request.hlen,
                             message->htype) == 0;
}

} // namespace

void serve_request(const checked_request &request)
{
    bootp_msg *message = request.message;
    // A held request served again was counted when it came.
    if (!serving_again)
        counts.requests++;
    // Read before anything is changed in place; a look at the vendor area
    // for a plain BOOTP request.
    dhcp_request dhcp;
    if (read_dhcp_request(reinterpret_cast<const std::uint8_t *>(message), request.length, &dhcp) ==
        dhcp_type_faulty) {
        // Read as BOOTP or as one of two types, it could get a reply meant
        // for another message: it gets none.
        if (debug_level > 1)
            log_report(6, "ignoring request from %s address %s: %s", type_name_of(message->htype),
                       hw_addr_text(message->chaddr, request.hlen), dhcp_type_fault_text(dhcp));
        return;
    }
    const boot_client who =
        read_boot_client(reinterpret_cast<const std::uint8_t *>(message), request.length);
    // What the overload clears is kept, so that a request held for its name
    // is held as it came.
    char kept_sname[sname_size];
    char kept_file[file_size];
    const bool overloaded = dhcp.type && dhcp.overload;
    if (overloaded) {
        std::memcpy(kept_sname, message->sname, sname_size);
        std::memcpy(kept_file, message->file, file_size);
        clear_overloaded_fields(message, dhcp);
    }
    bool filled_sname = false;
    if (!addressed_to_us(message, request.hlen, &filled_sname)) {
        counts.ignored++;
        return;
    }
    message->op = BOOTREPLY;
    // Every request is judged by its own hardware address, so one client's
    // silence never carries over to another's request.
    quiet = is_quiet(hw_addr_text(message->chaddr, request.hlen));
    if (dhcp.type && !note_dhcp_message(request, dhcp)) {
        counts.ignored++;
        return;
    }

    bool arp_vouched = false;
    char asked[class_host_name_size];
    host_entry *entry = message->ciaddr != 0 ? find_client_by_ip(message)
                                             : find_client_by_hw(request, &arp_vouched, asked);
    if (!entry && message->ciaddr == 0 && asked[0] != '\0') {
        // Held as it came, and served again once the name is answered;
        // other requests go on meanwhile.
        message->op = BOOTREQUEST;
        if (overloaded) {
            std::memcpy(message->sname, kept_sname, sname_size);
            std::memcpy(message->file, kept_file, file_size);
        } else if (filled_sname) {
            std::memset(message->sname, 0, sname_size);
        }
        park_request(asked, request_buffer, request.length, from_address);
        counts.held++;
        return;
    }
    if (!entry) {
        counts.unknown++;
        return;
    }
    if (!quiet)
        system_log(LOG_INFO, "found %s (%s)", dotted(entry->ip_addr), entry_name(entry));

    std::uint8_t dhcp_reply = 0;
    in_addr_t facing = 0;
    if (dhcp.type) {
        dhcp_reply = settle_dhcp_reply(request, dhcp, &facing);
        if (!dhcp_reply) {
            counts.ignored++;
            return;
        }
        if (dhcp_reply == DHCPNAK) {
            answer_dhcp_nak(request, dhcp, entry, facing);
            counts.naks++;
            return;
        }
    }

    boot_answer boot;
    boot.by_rule = has(entry, F_boot_rules) && choose_boot_rule(entry->boot_rules, who, &boot.rule);
    boot.http = boot.by_rule && (who.classes & class_http) != 0;
    if (boot.by_rule && debug_level > 1)
        log_report(6, "boot file by bc= rule \"%.*s\"", static_cast<int>(boot.rule.selector.size()),
                   boot.rule.selector.data());
    // A DHCP reply names in siaddr the server that option 54 names.
    message->siaddr = boot.by_rule && boot.rule.has_server ? boot.rule.server
                      : has(entry, F_boot_server)          ? entry->boot_server
                                                           : facing;
    int boot_size_octets = compose_boot_file(message, entry, boot);
    checked_request reply = request;
    reply.length =
        fill_vendor_area(request, entry, boot_size_octets, dhcp, dhcp_reply, facing, boot);
    in_addr_t override = has(entry, F_reply_address) ? entry->reply_address : 0;
    if (!dhcp_reply) {
        deliver_reply(reply, false, override, arp_vouched);
        counts.bootp_replies++;
        return;
    }
    (dhcp_reply == DHCPOFFER ? counts.offers : counts.acks)++;
    dhcp_route route{facing, false};
    // An ACK that names no address (to an INFORM without ciaddr) cannot go
    // to one: it is broadcast.
    deliver_reply(reply, false, override, arp_vouched && message->yiaddr != 0, &route);
    if (!quiet)
        system_log(LOG_INFO, "%s %s to %s", dhcp_type_name(dhcp_reply),
                   dotted(message->yiaddr ? message->yiaddr : message->ciaddr),
                   dhcp_hw_text(message->chaddr, request.hlen));
}

void serve_answered_requests()
{
    const std::uint8_t *datagram;
    std::size_t length;
    sockaddr_in sender;
    std::uint8_t *own_buffer = request_buffer;
    while (take_answered_request(&datagram, &length, &sender)) {
        std::memcpy(own_buffer, datagram, length);
        request_buffer = own_buffer;
        request_length = static_cast<int>(length);
        from_address = sender;
        serving_again = true;
        handle_message();
        serving_again = false;
    }
}

void deliver_reply(const checked_request &request, bool forwarding, in_addr_t override,
                   bool arp_vouched, const dhcp_route *dhcp)
{
    bootp_msg *message = request.message;
    std::uint16_t port = client_port;
    in_addr_t destination;
    bool unpaired = false;
    if (override != 0) {
        destination = override;
        if (debug_level > 1)
            log_report(6, "reply address override: %s", dotted(override));
    } else if (message->ciaddr != 0 && !(dhcp && message->giaddr != 0)) {
        // A DHCP reply goes to the relay agent even to a client that has
        // its address: the client may be rebinding from another network.
        destination = message->ciaddr;
    } else if (message->giaddr != 0 && !forwarding) {
        destination = message->giaddr;
        port = server_port;
        if (debug_level > 1)
            log_report(6, "sending reply to gateway %s", dotted(message->giaddr));
    } else if (arp_vouched && !(ntohs(message->flags) & broadcast_flag) &&
               enter_client_in_arp_cache(request)) {
        destination = message->yiaddr;
    } else {
        // Without the database's word for the pair, for a client that asks
        // for a broadcast, or when the ARP entry was refused, the client
        // cannot be reached at its new address: it hears the reply by
        // broadcast.
        destination = htonl(INADDR_BROADCAST);
        unpaired = true;
        if (debug_level > 1)
            log_report(6, "broadcasting reply for %s", dotted(message->yiaddr));
    }

    reply_destination where{};
    where.to.sin_family = AF_INET;
    where.to.sin_port = htons(port);
    where.to.sin_addr.s_addr = destination;
    // A limited broadcast follows no route. A forwarded reply leaves by the
    // interface its relay address names; any other by the interface nearest
    // the client's new address, whichever rule chose the broadcast, or for a
    // reply that names no address (a DHCPNAK) by the one facing the client.
    in_addr_t near = message->yiaddr == 0 && dhcp ? dhcp->near : message->yiaddr;
    if (destination == htonl(INADDR_BROADCAST)) {
        const interface_record *out = forwarding
                                          ? own_interface(server_socket, message->giaddr)
                                          : best_interface_for(server_socket, near);
        if (out) {
            where.ifindex = out->index;
            where.source = out->address;
        }
    }

    if (!forwarding && message->siaddr == 0 && !(dhcp && dhcp->nak)) {
        // An unpaired broadcast names no client; the interface nearest its
        // new address serves.
        const interface_record *nearest =
            best_interface_for(server_socket, unpaired ? message->yiaddr : destination);
        message->siaddr = nearest ? nearest->address : my_addr;
    }

    if (send_reply(message, request.length, where) < 0)
        log_report(3, "sendto: %s", errno_text());
}

void forward_reply(const checked_request &request)
{
    if (debug_level > 0)
        log_report(6, "processing boot reply");
    const bootp_msg *message = request.message;
    // A reply is passed on only by the relay agent it names (RFC 1542,
    // 4.1.2), only when a server sent it, and only to a client on the
    // network of that agent's interface: no sender can aim it at another
    // segment. Any other is dropped without a word to its sender.
    const interface_record *agent = own_interface(server_socket, message->giaddr);
    if (!agent) {
        if (debug_level > 1)
            log_report(6, "boot reply for gateway %s is not ours", dotted(message->giaddr));
        return;
    }
    if (from_address.sin_port != htons(server_port)) {
        if (debug_level > 1)
            log_report(6, "boot reply from port %d is not from a server",
                       ntohs(from_address.sin_port));
        return;
    }
    in_addr_t client = message->ciaddr != 0 ? message->ciaddr : message->yiaddr;
    if (!on_interface_network(*agent, client)) {
        if (debug_level > 1) {
            char destination[INET_ADDRSTRLEN];
            std::strcpy(destination, dotted(client));
            log_report(6, "boot reply for %s is not for the network of gateway %s", destination,
                       dotted(message->giaddr));
        }
        return;
    }
    deliver_reply(request, true, 0, false);
}

// ---------------------------------------------------------------------------
// Vendor areas

void fill_rfc1048_area(bootp_msg *message, const host_entry *entry, int boot_file_size)
{
    write_rfc1048_area(message->vend, vend_size, entry, boot_file_size);
}

void write_rfc1048_area(std::uint8_t *area, std::size_t size, const host_entry *entry,
                        int boot_file_size)
{
    vend_cursor cursor{area, area + size};
    std::memcpy(cursor.next, vm_rfc1048, magic_size);
    cursor.next += magic_size;

    if (has(entry, F_subnet_mask)) {
        // The first option after the magic always has room.
        append_net32_option(tag_subnet_mask, entry->subnet_mask, cursor);
        // A gateway list cut short here is not reported.
        if (has(entry, F_gateway))
            append_address_option(tag_gateway, entry->gateway, cursor);
    }

    if (has(entry, F_boot_size)) {
        std::uint32_t blocks =
            has(entry, F_boot_size_auto)
                ? static_cast<std::uint32_t>(
                      (static_cast<std::int64_t>(boot_file_size) + boot_block_size - 1) /
                      boot_block_size)
                : static_cast<std::uint32_t>(entry->boot_size);
        // Only a mask and 13 or more gateways leave less than its four
        // octets; then the option is left out. The count goes out in 16 bits.
        append_uint16_option(tag_boot_size, static_cast<std::uint16_t>(blocks), cursor);
    }

    if (has(entry, F_exten_file) && entry->exten_file) {
        // The extension file stands for every further option; the octets
        // behind its end option keep what the request had there.
        vend_cursor held{cursor.next, cursor.next < cursor.end ? cursor.end - 1 : cursor.end};
        if (append_text_option(tag_exten_file, entry->exten_file, held)) {
            cursor.next = held.next;
            *cursor.next++ = tag_end;
        } else {
            report_no_room(entry, "ef");
        }
        return;
    }

    // One octet is held back for the end option.
    vend_cursor options{cursor.next, cursor.next < cursor.end ? cursor.end - 1 : cursor.end};
    append_rfc1048_options(entry, options);
    cursor.next = options.next;
    if (!vend_fits(cursor, 1)) {
        report_no_room(entry, "(end)");
        return;
    }
    *cursor.next++ = tag_end;
    std::memset(cursor.next, tag_pad, static_cast<std::size_t>(vend_budget(cursor)));
}

void fill_zor_area(bootp_msg *message, const host_entry *entry)
{
    std::uint8_t *area = message->vend;
    std::memset(area, 0, vend_size);
    std::memcpy(area, vm_zor, magic_size);

    // The flags word travels in this host's own byte order.
    std::uint32_t flags = 0;
    if (has(entry, F_subnet_mask)) {
        put_address_at(area, zor_subnet_mask_at, entry->subnet_mask);
        flags |= zor_subnet_mask_valid;
        if (has(entry, F_gateway) && entry->gateway && entry->gateway->addrcount > 0)
            put_address_at(area, zor_gateway_at, entry->gateway->addr[0]);
    }
    std::memcpy(area + zor_flags_at, &flags, sizeof flags);

    auto put_first_two = [&](host_flags flag, const in_addr_list *list, std::size_t offset) {
        if (!has(entry, flag) || !list)
            return;
        for (std::uint32_t k = 0; k < 2 && k < list->addrcount; k++)
            put_address_at(area, offset + 4 * k, list->addr[k]);
    };
    put_first_two(F_domain_server, entry->domain_server, zor_domain_server_at);
    put_first_two(F_name_server, entry->name_server, zor_name_server_at);
    put_first_two(F_time_server, entry->time_server, zor_time_server_at);
}
