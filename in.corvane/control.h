#pragma once

// The control socket: a Unix stream socket on which an operator's tool asks
// one JSON object per line and is answered one JSON object per line. Served
// from the service loop's own wait, with no thread: every client is bounded
// in number, in line length, in output waiting and in idle time, so that a
// client that sends garbage or stops reading is dropped without holding up
// a reply.

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/select.h>

// Not in the server's own run directory: under systemd that is its dynamic
// user's, reached by nobody else.
inline constexpr char default_control_dir[] = "/run/corvane-ctl";
inline constexpr char default_control_path[] = "/run/corvane-ctl/control";
// The longest request line, its newline not counted: a check text fits.
inline constexpr std::size_t control_line_limit = 256 * 1024;
inline constexpr std::size_t control_client_limit = 32;
// No further line of a client is answered while this many octets of its
// answers wait; one answer may be longer (every unknown client).
inline constexpr std::size_t control_output_limit = 1024 * 1024;
// A client silent this long, or one that reads nothing of its waiting
// reply this long, is dropped.
inline constexpr int control_idle_ms = 30 * 1000;
inline constexpr int control_stall_ms = 2 * 1000;
// Malformed requests a client may send before it is dropped.
inline constexpr int control_bad_line_limit = 8;
// Request lines of one client handled in one turn of the loop.
inline constexpr int control_lines_per_turn = 16;
// unknown-clients gives this many without a limit.
inline constexpr std::size_t control_unknown_default = 100;
inline constexpr int control_backlog = 16;

// -C path: where the socket is made; "" for none.
void set_control_path(const char *path);
// -g group: the group that may use the socket (mode 0660); without one only
// root may (0600). False for a group that does not exist.
bool set_control_group(const char *name);

// Opens the socket: the one systemd passed (passed_fd >= 0), else a new one
// at the path, made while the process is still root. A failure is reported
// and the server goes on without the socket.
void start_control(int passed_fd);

// What a reload request does; the server sets it to its own reload.
using control_reload_fn = void (*)();
extern control_reload_fn control_reload_hook;

// One request line (no newline) and its answer (no newline): the whole of
// the protocol, free of sockets. *malformed tells a line that is no
// request at all from a request refused.
std::string control_reply(std::string_view line, bool *malformed = nullptr);

// The service loop's side: the sockets join the wait, which lasts no longer
// than control_wait_ms (-1: no limit); after it, what is ready is handled.
void control_add_sockets(fd_set *readers, fd_set *writers, int *max_fd);
int control_wait_ms();
void control_after_wait(const fd_set *readers, const fd_set *writers);
