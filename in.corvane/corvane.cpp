#include "corvane.h"

#include "Version.h"
#include "dumptab.h"
#include "getif.h"
#include "hash.h"
#include "hwaddr.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"
#include "tzone.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

const char *progname = "corvane";
int debug_level = 0;
bool standalone_mode = true;
timeval inactivity_timeout = {15 * 60, 0};
timeval *wait_limit = &inactivity_timeout;
const char *bootptab_path = "/etc/bootptab";
const char *dump_path = "/tmp/corvane.dump";
const char *start_directory = nullptr;
int server_socket = 0;
std::uint16_t server_port = 0;
std::uint16_t client_port = 0;
char my_hostname[hostname_size];
in_addr_t my_addr = 0;
std::uint8_t *request_buffer = nullptr;
int request_length = 0;
sockaddr_in from_address;
volatile sig_atomic_t reload_pending = 0;
volatile sig_atomic_t dump_pending = 0;

// ---------------------------------------------------------------------------
// Command line

[[noreturn]] void print_usage()
{
    std::fputs("usage:  corvane [-d level] [-i] [-s] [-t timeout] [configfile [dumpfile]]\n"
               "\t -c n\tset current directory\n"
               "\t -d n\tset debug level\n"
               "\t -i\tforce inetd mode (run as child of inetd)\n"
               "\t -s\tforce standalone mode (run without inetd)\n"
               "\t -t n\tset inetd exit timeout to n minutes\n",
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
            if (!value || std::sscanf(value, "%d", &level) != 1 || level < 0) {
                std::fprintf(stderr, "%s: invalid debug level\n", progname);
                break;
            }
            debug_level = level;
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
            if (!value || std::sscanf(value, "%d", &minutes) != 1 || minutes < 0) {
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

static void install_catchers(sigset_t *wait_mask)
{
    struct sigaction action {};
    action.sa_handler = signal_catcher;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGHUP, &action, nullptr) < 0 || sigaction(SIGUSR1, &action, nullptr) < 0) {
        log_report(3, "signal: %s", errno_text());
        std::exit(1);
    }
    // The two signals stay blocked except inside the wait, so one that comes
    // while a message is handled is seen by the very next wait.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, wait_mask);
    sigdelset(wait_mask, SIGHUP);
    sigdelset(wait_mask, SIGUSR1);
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
    }
}

void handle_message()
{
    reload_database(0);
    switch (request_buffer[0]) {
    case BOOTREQUEST:
        serve_request();
        break;
    case BOOTREPLY:
        forward_reply();
        break;
    default:
        break;
    }
}

[[noreturn]] static void service_loop(const sigset_t *wait_mask)
{
    for (;;) {
        act_on_signals();

        fd_set readers;
        FD_ZERO(&readers);
        FD_SET(server_socket, &readers);
        timespec limit{};
        timespec *limit_ptr = nullptr;
        if (wait_limit) {
            limit.tv_sec = wait_limit->tv_sec;
            limit.tv_nsec = wait_limit->tv_usec * 1000L;
            limit_ptr = &limit;
        }
        int ready = pselect(server_socket + 1, &readers, nullptr, nullptr, limit_ptr, wait_mask);
        if (ready < 0) {
            if (errno != EINTR)
                log_report(3, "select: %s", errno_text());
            continue;
        }
        if (ready == 0 || !FD_ISSET(server_socket, &readers)) {
            system_log(LOG_INFO, "exiting after %ld minutes of inactivity", inactivity_minutes());
            std::exit(0);
        }

        socklen_t from_length = sizeof from_address;
        ssize_t length = recvfrom(server_socket, request_buffer, request_buffer_size, 0,
                                  reinterpret_cast<sockaddr *>(&from_address), &from_length);
        if (length <= 0)
            continue;
        if (debug_level > 1)
            log_report(6, "recvd pkt from IP addr %s", inet_ntoa(from_address.sin_addr));
        if (length < static_cast<ssize_t>(bootp_msg_size)) {
            if (debug_level > 0)
                log_report(6, "received short packet");
            continue;
        }
        request_length = static_cast<int>(length);
        handle_message();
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

int corvane_main(int argc, char **argv)
{
    if (argc > 0 && argv[0]) {
        const char *slash = std::strrchr(argv[0], '/');
        progname = slash ? slash + 1 : argv[0];
    }
    log_report_stderr(0);
    openlog("corvane", LOG_PID, LOG_DAEMON);
    system_log(LOG_NOTICE, "%s", version_banner);

    request_buffer = static_cast<std::uint8_t *>(std::calloc(1, request_buffer_size));
    if (!request_buffer) {
        log_report(3, "malloc failed");
        std::exit(1);
    }

    // Under inetd descriptor 0 is the bound UDP socket.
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

    wait_limit = &inactivity_timeout;
    parse_arguments(argc, argv);

    if (gethostname(my_hostname, sizeof my_hostname - 1) < 0) {
        std::fputs("corvane: can't get hostname\n", stderr);
        std::exit(1);
    }
    my_hostname[sizeof my_hostname - 1] = '\0';
    if (lookup_host_addr(my_hostname, &my_addr) < 0) {
        std::fputs("Can not get my IP address\n", stderr);
        std::exit(1);
    }

    if (standalone_mode) {
        if (debug_level < 3) {
            pid_t child = fork();
            if (child != 0)
                std::exit(0);  // the parent, and a failed fork, end here
            if (setsid() < 0)
                std::perror("setsid");
        }
        wait_limit = nullptr;
    }

    if (start_directory && chdir(start_directory) < 0)
        log_report(3, "%s: chdir failed", start_directory);

    capture_time_offset();
    make_indexes();
    reload_database(1);

    if (standalone_mode) {
        server_socket = socket(AF_INET, SOCK_DGRAM, 0);
        if (server_socket < 0) {
            log_report(3, "socket: %s", errno_text());
            std::exit(1);
        }
        server_port = service_port("bootps", 67);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(server_port);
        if (bind(server_socket, reinterpret_cast<sockaddr *>(&any), sizeof any) < 0) {
            log_report(3, "bind: %s", errno_text());
            std::exit(1);
        }
    }
    client_port = service_port("bootpc", 68);

    sigset_t wait_mask;
    install_catchers(&wait_mask);
    service_loop(&wait_mask);
}

// ---------------------------------------------------------------------------
// Request processing and reply delivery

void serve_request()
{
}

void forward_reply()
{
}
