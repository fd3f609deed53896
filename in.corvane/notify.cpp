#include "notify.h"

#include "counters.h"

#include <cstdio>
#include <cstdlib>

#ifdef CORVANE_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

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
std::int64_t last_sent_ms = 0;
bool ready_sent = false;

// Nothing to tell when systemd did not ask (the variable is read once), unless
// a test stands in for the send.
bool telling()
{
    static const bool asked = std::getenv("NOTIFY_SOCKET") != nullptr;
    return asked || notify_send_hook != platform_notify_send;
}

void send_status(const char *prefix, std::int64_t now_ms)
{
    char text[status_text_size];
    format_status(text, counts);
    char message[sizeof "READY=1\nSTATUS=" + status_text_size];
    std::snprintf(message, sizeof message, "%sSTATUS=%s", prefix, text);
    notify_send_hook(message);
    last_shown = shown_now();
    last_sent_ms = now_ms;
}

}  // namespace

void platform_notify_send(const char *text)
{
#ifdef CORVANE_HAVE_SYSTEMD
    sd_notify(0, text);
#else
    (void)text;
#endif
}
notify_send_fn notify_send_hook = platform_notify_send;

void notify_ready(std::int64_t now_ms)
{
    if (!telling() || ready_sent)
        return;
    ready_sent = true;
    send_status("READY=1\n", now_ms);
}

void notify_status(std::int64_t now_ms)
{
    if (!ready_sent || now_ms - last_sent_ms < status_interval_ms || shown_now() == last_shown)
        return;
    send_status("", now_ms);
}

int notify_wait_ms(std::int64_t now_ms)
{
    if (!ready_sent || shown_now() == last_shown)
        return -1;
    std::int64_t left = last_sent_ms + status_interval_ms - now_ms;
    return left > 0 ? static_cast<int>(left) : 0;
}
