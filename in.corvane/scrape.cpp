#include "scrape.h"

#include "metrics.h"
#include "report.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int first_passed_fd = 3;  // SD_LISTEN_FDS_START
constexpr std::string_view metrics_url = "/metrics";

bool address_given = false;
sockaddr_in metrics_address{};
int passed_listener = -1;
MHD_Daemon *server = nullptr;

// Reads "a.b.c.d:port" with a port from 1 to 65535.
bool parse_address(const char *text, sockaddr_in *out)
{
    if (!text)
        return false;
    const char *colon = std::strrchr(text, ':');
    if (!colon || colon == text || colon - text >= INET_ADDRSTRLEN)
        return false;
    char host[INET_ADDRSTRLEN];
    std::memcpy(host, text, static_cast<std::size_t>(colon - text));
    host[colon - text] = '\0';
    char *end = nullptr;
    errno = 0;
    const long port = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0' || errno == ERANGE || port < 1 || port > 65535)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1)
        return false;
    *out = address;
    return true;
}

int open_listener(const sockaddr_in &address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0 ||
        listen(fd, metrics_backlog) < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

MHD_Result send_text(MHD_Connection *connection, unsigned status, const char *text,
                     std::size_t length, const char *type)
{
    MHD_Response *response =
        MHD_create_response_from_buffer(length, const_cast<char *>(text), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer(void *, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, std::size_t *upload_size, void **)
{
    // Whatever body a client sends is not read into anything.
    *upload_size = 0;
    constexpr char plain[] = "text/plain; charset=utf-8";
    if (std::string_view(method) != MHD_HTTP_METHOD_GET &&
        std::string_view(method) != MHD_HTTP_METHOD_HEAD) {
        constexpr char text[] = "only GET\n";
        return send_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, text, sizeof text - 1, plain);
    }
    if (std::string_view(url) != metrics_url) {
        constexpr char text[] = "see /metrics\n";
        return send_text(connection, MHD_HTTP_NOT_FOUND, text, sizeof text - 1, plain);
    }
    static char page[metrics_page_size];
    const std::size_t length = render_metrics(page, sizeof page);
    if (length == 0) {
        constexpr char text[] = "metrics do not fit\n";
        return send_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, text, sizeof text - 1,
                         plain);
    }
    constexpr char exposition[] = "text/plain; version=0.0.4; charset=utf-8";
    return send_text(connection, MHD_HTTP_OK, page, length, exposition);
}

// libmicrohttpd's own complaints go where the server's reports go.
void mhd_log(void *, const char *format, va_list args)
{
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    const std::size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = '\0';
    log_report(5, "metrics: %s", text);
}

} // namespace

bool set_metrics_address(const char *text)
{
    if (!parse_address(text, &metrics_address))
        return false;
    address_given = true;
    return true;
}

void take_passed_sockets()
{
    const char *pid_text = std::getenv("LISTEN_PID");
    const char *count_text = std::getenv("LISTEN_FDS");
    if (!pid_text || !count_text || std::strtol(pid_text, nullptr, 10) != getpid())
        return;
    const long count = std::strtol(count_text, nullptr, 10);
    for (int fd = first_passed_fd; count > 0 && fd < first_passed_fd + count; fd++) {
        int type = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) < 0)
            continue;
        if (type == SOCK_DGRAM && dup2(fd, 0) == 0) {
            close(fd);
        } else if (type == SOCK_STREAM && passed_listener < 0) {
            passed_listener = fd;
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    // Programs the server starts are not meant by them.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
}

void start_metrics()
{
    int fd = passed_listener;
    if (address_given) {
        fd = open_listener(metrics_address);
        if (fd < 0) {
            log_report(3, "metrics listener %s:%u: %s", inet_ntoa(metrics_address.sin_addr),
                       ntohs(metrics_address.sin_port), errno_text());
            return;
        }
    }
    if (fd < 0)
        return;
    // No flag for a thread: the service loop drives it with its own wait.
    server = MHD_start_daemon(MHD_USE_ERROR_LOG, 0, nullptr, nullptr, answer, nullptr,
                              MHD_OPTION_EXTERNAL_LOGGER, mhd_log, nullptr,
                              MHD_OPTION_LISTEN_SOCKET, fd,
                              MHD_OPTION_CONNECTION_LIMIT, metrics_connection_limit,
                              MHD_OPTION_CONNECTION_TIMEOUT, metrics_idle_seconds,
                              MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                              static_cast<std::size_t>(metrics_connection_memory),
                              MHD_OPTION_END);
    if (!server) {
        log_report(3, "metrics listener: cannot be started");
        close(fd);
    }
}

void metrics_add_sockets(fd_set *readers, fd_set *writers, int *max_fd)
{
    if (!server)
        return;
    fd_set unused;
    FD_ZERO(&unused);
    MHD_socket highest = *max_fd;
    MHD_get_fdset(server, readers, writers, &unused, &highest);
    *max_fd = highest;
}

int metrics_wait_ms()
{
    MHD_UNSIGNED_LONG_LONG wait = 0;
    if (!server || MHD_get_timeout(server, &wait) != MHD_YES)
        return -1;
    constexpr MHD_UNSIGNED_LONG_LONG longest = 60 * 1000;
    return static_cast<int>(wait < longest ? wait : longest);
}

void metrics_after_wait(const fd_set *readers, const fd_set *writers)
{
    if (!server)
        return;
    fd_set unused;
    FD_ZERO(&unused);
    MHD_run_from_select(server, readers, writers, &unused);
}
