#pragma once

#include <cstdint>

// Tells systemd (Type=notify) that the server is ready, and how it fares in
// a STATUS= line; without NOTIFY_SOCKET, or built without libsystemd, it
// does nothing. now_ms is a monotonic clock.

// READY=1 with the first status line: once, after the first load.
void notify_ready(std::int64_t now_ms);
// Sends the status line when the counts it shows changed since the last
// one and a second has passed since that went.
void notify_status(std::int64_t now_ms);
// How long the service loop may wait before a changed status is due: -1
// when nothing waits.
int notify_wait_ms(std::int64_t now_ms);

inline constexpr int status_interval_ms = 1000;

// The send itself, sd_notify(0, text) by default; tests observe it here.
using notify_send_fn = void (*)(const char *text);
extern notify_send_fn notify_send_hook;
void platform_notify_send(const char *text);
