#include "notify.h"

#include "counters.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The counts the status line shows, to tell cheaply whether it would change.
struct shown_counts {
    std::uint64_t requests, replies, unknown, lost;
    bool operator==(const shown_counts &) const = default;
};

shown_counts shown_now()
{
    return {counts.requests, replies(counts), counts.unknown, counts.log_lines_lost};
}

shown_counts last_shown{};
std::int64_t last_tried_ms = 0;
bool started = false;     // notify_ready was called, and systemd asked
bool ready_told = false;  // READY=1 went

// Nothing to tell when systemd did not ask (the variable is read once), unless
// a test stands in for the send.
bool telling()
{
    static const bool asked = std::getenv("NOTIFY_SOCKET") != nullptr;
    return asked || notify_send_hook != platform_notify_send;
}

void send_status(std::int64_t now_ms)
{
    char text[status_text_size];
    format_status(text, counts);
    char message[sizeof "READY=1\nSTATUS=" + status_text_size];
    std::snprintf(message, sizeof message, "%sSTATUS=%s", ready_told ? "" : "READY=1\n", text);
    last_tried_ms = now_ms;
    if (!notify_send_hook(message))
        return;  // the counts stay changed, so a later status tells them
    ready_told = true;
    last_shown = shown_now();
}

#ifdef CORVANE_HAVE_SYSTEMD
// The notify socket, opened at the first send and kept: sd_notify opens one
// for every message, and waits while the service manager's socket is full.
int notify_socket = -1;

// $NOTIFY_SOCKET as a Unix socket address: a path, or an abstract name
// written with a leading '@'. False for anything else.
bool notify_address(sockaddr_un *where, socklen_t *length)
{
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@'))
        return false;
    std::size_t n = std::strlen(name);
    if (n < 2 || n > sizeof where->sun_path)
        return false;
    *where = {};
    where->sun_family = AF_UNIX;
    std::memcpy(where->sun_path, name, n);
    if (name[0] == '@')
        where->sun_path[0] = '\0';
    // A path is sent with its zero octet when there is room for it, an
    // abstract name without one.
    std::size_t path_length = name[0] == '@' || n == sizeof where->sun_path ? n : n + 1;
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_length);
    return true;
}
#endif

}  // namespace

bool platform_notify_send(const char *text)
{
#ifdef CORVANE_HAVE_SYSTEMD
    sockaddr_un where;
    socklen_t length;
    if (!notify_address(&where, &length))
        return true;
    if (notify_socket < 0) {
        notify_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (notify_socket < 0)
            return true;
    }
    ssize_t sent = sendto(notify_socket, text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&where), length);
    return sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
#else
    (void)text;
    return true;
#endif
}
notify_send_fn notify_send_hook = platform_notify_send;

void notify_ready(std::int64_t now_ms)
{
    if (!telling() || started)
        return;
    started = true;
    send_status(now_ms);
}

void notify_status(std::int64_t now_ms)
{
    if (!started || now_ms - last_tried_ms < status_interval_ms ||
        (ready_told && shown_now() == last_shown))
        return;
    send_status(now_ms);
}

int notify_wait_ms(std::int64_t now_ms)
{
    if (!started || (ready_told && shown_now() == last_shown))
        return -1;
    std::int64_t left = last_tried_ms + status_interval_ms - now_ms;
    return left > 0 ? static_cast<int>(left) : 0;
}
