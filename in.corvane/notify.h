#pragma once

#include <cstdint>

// Tells systemd (Type=notify) that the server is ready, and how it fares in
// a STATUS= line; without NOTIFY_SOCKET, or built without systemd support,
// it does nothing. now_ms is a monotonic clock. Nothing here ever waits for
// the service manager: a notification its full socket would make wait is
// dropped, and READY=1 is tried again until it goes.

// READY=1 with the first status line: once, after the first load.
void notify_ready(std::int64_t now_ms);
// Sends the status line when the counts it shows changed since the last
// one that went and a second has passed since the last try.
void notify_status(std::int64_t now_ms);
// How long the service loop may wait before a changed status is due: -1
// when nothing waits.
int notify_wait_ms(std::int64_t now_ms);

inline constexpr int status_interval_ms = 1000;

// The send itself: one datagram to $NOTIFY_SOCKET, as sd_notify(0, text)
// sends it but never waiting. False when it would have to wait and nothing
// was sent; true when it was sent, or could not be and never will (no or
// no usable NOTIFY_SOCKET). Tests observe the sends here.
using notify_send_fn = bool (*)(const char *text);
extern notify_send_fn notify_send_hook;
bool platform_notify_send(const char *text);
