#pragma once

// The metrics listener: GET /metrics over HTTP, served by libmicrohttpd
// from the service loop's own wait, with no thread of its own. Off unless
// -m names an address or systemd passes a listening stream socket. Every
// connection is bounded in number, in memory and in idle time, so that a
// scraper never holds up a reply.

#include <sys/select.h>

inline constexpr unsigned metrics_connection_limit = 16;
inline constexpr unsigned metrics_idle_seconds = 5;
inline constexpr unsigned metrics_connection_memory = 16 * 1024;
inline constexpr int metrics_backlog = 16;

// -m address:port: false for text that is no IPv4 address and port.
bool set_metrics_address(const char *text);
// Under socket activation (LISTEN_PID and LISTEN_FDS name this process),
// the datagram socket becomes descriptor 0, as inetd hands it over, and a
// listening stream socket is kept for the metrics.
void take_passed_sockets();
// Opens the listener (the address of -m, else a passed socket) and starts
// serving; a failure is reported and the server goes on without metrics.
void start_metrics();

// The service loop's side, as with the resolver: the listener's sockets
// join the wait, which lasts no longer than metrics_wait_ms (-1: no limit),
// and after it the listener handles what is ready.
void metrics_add_sockets(fd_set *readers, fd_set *writers, int *max_fd);
int metrics_wait_ms();
void metrics_after_wait(const fd_set *readers, const fd_set *writers);
