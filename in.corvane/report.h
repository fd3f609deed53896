#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <vector>

struct mmsghdr;

// Leveled reports to standard error, and the one road to the system log.

// Room for a report that names two host files with their lines, and
// within the longest system-log line.
inline constexpr std::size_t report_buffer_size = 512;
inline constexpr int report_level_count = 9;
extern const char *const report_level_names[report_level_count];

// What a report says about the configuration being read, set where the
// report is made: the configuration checker counts by it, not by its text.
enum class report_kind {
    note,       // anything else: progress, lookups, system errors
    warning,    // a value the reader took otherwise than it was written
    duplicate,  // an entry dropped because another holds its hardware address
    refusal,    // an entry dropped because a symbol could not be read
    hint,       // what the refusal or warning before it probably means
};

// "refusal", "duplicate", "warning", "hint" or "note": how the checker and
// the control socket name a kind.
const char *report_kind_name(report_kind kind);
inline constexpr std::size_t report_kind_count = 5;
// Reports of the kind the thread has made, shown or not, hooked or not: a
// load tells its own by what its reading added.
unsigned long reports_made(report_kind kind);

void log_report(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// log_report with a kind other than a note.
void log_report_as(report_kind kind, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A report at level 3, then the end of the process with status 1.
[[noreturn]] void fatal_report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_report_stderr(int on);
const char *errno_text();

// When set, every leveled report goes here instead of standard error,
// whatever the debug level; the configuration checker ties reports to the
// entries that caused them.
using report_hook_fn = void (*)(int level, report_kind kind, const char *text);
// The thread's own, through a function: the sanitizer build mishandles a
// thread-local read from another file.
report_hook_fn &thread_report_hook();
#define report_hook (thread_report_hook())

// A thread that must not write (a loader beside the service loop) keeps its
// reports instead, those that would be shown, to give them later as they
// would have come. Null: reports are shown.
struct kept_report {
    int level;
    report_kind kind;
    std::string text;
};
void keep_reports(std::vector<kept_report> *into);
void give_kept_reports(const std::vector<kept_report> &reports);

// Formats one system-log line and hands it to system_log_hook; the text a
// client sent is only ever an argument, never the format.
void system_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The platform's syslog by default; tests and the fuzzer observe lines here.
using system_log_fn = void (*)(int priority, const char *text);
extern system_log_fn system_log_hook;
void platform_system_log(int priority, const char *text);
// While gathering, system-log lines wait and leave together when it ends.
void system_log_gather(bool on);
// Lines that found the log socket full wait, at most 4096 of them, and the
// service loop sends them when it sees the socket writable: the log socket
// while lines wait for room, else -1.
int system_log_waiting_socket();
// Sends what waits, as much as the socket takes.
void system_log_flush();
// The log socket, connected first when needed: SOCK_DGRAM or SOCK_STREAM
// for the kind /dev/log turned out to be, or -1 when there is none. Tests
// stand in for it.
using log_connect_fn = int (*)();
extern log_connect_fn log_connect_hook;
int platform_log_connect();
// The send of finished lines to the log socket: returns the lines sent, or
// -1 with errno set (the socket is then dropped, to be connected afresh).
// On a stream the lines go as one run of octets; when the stream takes part
// of a line, lines[returned].msg_len holds the octets it took of it. Tests
// stand in for it.
using log_send_fn = int (*)(mmsghdr *lines, unsigned count);
extern log_send_fn log_send_hook;
int platform_log_send(mmsghdr *lines, unsigned count);

// An IPv4 address in dotted form, in a static buffer: take it before the
// next call.
const char *address_text(in_addr_t address);

// Text a client sent, fit for a report or log line: octets outside printable
// ASCII, and the backslash, become \ooo, so a client can neither end a line
// nor forge one. Use the text as an argument within the same expression.
inline constexpr std::size_t client_text_size = 4 * 256 + 1;
struct client_text {
    char text[client_text_size];
};
client_text escaped(std::string_view raw);

// The fewest letters put in, taken out or changed that turn one word into
// the other, for a hint that names the nearest known name.
std::size_t edit_distance(std::string_view a, std::string_view b);
