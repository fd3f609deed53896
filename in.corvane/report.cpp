#include "report.h"

#include "counters.h"
#include "settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <sys/uio.h>
#include <unistd.h>

const char *const report_level_names[report_level_count] = {
    "emerg(0): ", "alert(1): ", "crit(2):  ", "error(3): ", "warn(4):  ",
    "note(5):  ", "info(6):  ", "debug(7): ", "level(?): ",
};

static int report_to_stderr = 1;
static thread_local char report_buffer[report_buffer_size];
static thread_local report_hook_fn report_hook_of_thread = nullptr;
report_hook_fn &thread_report_hook()
{
    return report_hook_of_thread;
}

static thread_local std::vector<kept_report> *kept_reports = nullptr;
static_assert(static_cast<std::size_t>(report_kind::hint) + 1 == report_kind_count);
static thread_local unsigned long made_of_kind[report_kind_count] = {};

unsigned long reports_made(report_kind kind)
{
    return made_of_kind[static_cast<std::size_t>(kind)];
}

void keep_reports(std::vector<kept_report> *into)
{
    kept_reports = into;
}

void give_kept_reports(const std::vector<kept_report> &reports)
{
    for (const kept_report &report : reports)
        log_report_as(report.kind, report.level, "%s", report.text.c_str());
}

void log_report_stderr(int on)
{
    report_to_stderr = on;
}

static void report_text(int level, report_kind kind, const char *format, va_list args)
{
    if (level < 0 || level >= report_level_count)
        level = report_level_count - 1;
    made_of_kind[static_cast<std::size_t>(kind)]++;

    // vsnprintf cuts an overlong text at the buffer's end; long client
    // supplied names cannot run past it.
    std::vsnprintf(report_buffer, sizeof report_buffer, format, args);

    if (report_hook) {
        report_hook(level, kind, report_buffer);
        return;
    }
    if (kept_reports) {
        if (report_to_stderr || debug_level > 2)
            kept_reports->push_back({level, kind, report_buffer});
        return;
    }
    if (report_to_stderr || debug_level > 2)
        std::fprintf(stderr, "%s: %s %s\n", progname, report_level_names[level], report_buffer);
}

void log_report(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report_text(level, report_kind::note, format, args);
    va_end(args);
}

const char *report_kind_name(report_kind kind)
{
    switch (kind) {
    case report_kind::refusal:
        return "refusal";
    case report_kind::duplicate:
        return "duplicate";
    case report_kind::warning:
        return "warning";
    case report_kind::hint:
        return "hint";
    case report_kind::note:
        break;
    }
    return "note";
}

void log_report_as(report_kind kind, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report_text(level, kind, format, args);
    va_end(args);
}

void fatal_report(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report_text(3, report_kind::note, format, args);
    va_end(args);
    std::exit(1);
}

std::size_t edit_distance(std::string_view a, std::string_view b)
{
    // One row of the table at a time; names are short.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); i++) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); j++) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

client_text escaped(std::string_view raw)
{
    client_text out;
    std::size_t n = 0;
    for (char ch : raw) {
        auto c = static_cast<unsigned char>(ch);
        // Room for one more escape and the closing zero octet.
        if (n + 5 > sizeof out.text)
            break;
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.text[n++] = static_cast<char>(c);
        } else {
            out.text[n++] = '\\';
            out.text[n++] = static_cast<char>('0' + (c >> 6));
            out.text[n++] = static_cast<char>('0' + ((c >> 3) & 7));
            out.text[n++] = static_cast<char>('0' + (c & 7));
        }
    }
    out.text[n] = '\0';
    return out;
}

const char *errno_text()
{
    return std::strerror(errno);
}

// The system log is written over a socket of our own on /dev/log, in the
// platform library's line format, so that the lines of one receive batch
// can leave in one call. /dev/log is a datagram socket on most systems; a
// log daemon may offer a stream socket instead, which gets the same queue,
// each line ended by a newline as the Unix-socket inputs of the common log
// daemons read it. Neither kind is ever waited for.
namespace {

constexpr const char log_device[] = "/dev/log";
constexpr const char log_identity[] = "corvane";
// Lines that find the log socket full wait here, in order, and leave when
// it has room again; past this many, further lines are counted and lost.
constexpr int log_queue_lines = 4096;
// Lines handed to the socket in one call.
constexpr int log_send_batch = 256;
// One more octet than the longest line, for its newline on a stream.
constexpr std::size_t log_line_size = 640;

struct queued_line {
    std::size_t length;
    bool framed;  // ends in the newline that ends it on a stream
    int tells_lost;  // the "N log lines lost" line: N; 0 for any other line
    char octets[log_line_size];
};
// A ring from queue_first; emptied, it starts again at slot 0, so that a
// log that keeps up touches only the first slots.
queued_line log_queue[log_queue_lines];
int queue_first = 0;
int queued_lines = 0;
// Octets of the first line a stream has taken already.
std::size_t first_line_sent = 0;
int lost_lines = 0;
bool gathering_lines = false;
// The socket was full at the last send: lines wait for the service loop
// to see it writable instead of trying it again for every line.
bool waiting_for_room = false;
int log_socket = -1;
int log_socket_type = -1;
pid_t line_pid = 0;  // 0: to be taken, at start and again after a fork

void forget_line_pid()
{
    line_pid = 0;
}

pid_t current_line_pid()
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        pthread_atfork(nullptr, nullptr, forget_line_pid);
    }
    if (line_pid == 0)
        line_pid = getpid();
    return line_pid;
}

bool connect_log_socket_of(int type)
{
    // Never blocking: a log reader that stops reading must not stop service.
    log_socket = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (log_socket < 0)
        return false;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, log_device, sizeof log_device);
    if (connect(log_socket, reinterpret_cast<sockaddr *>(&where), sizeof where) < 0) {
        int error = errno;
        close(log_socket);
        log_socket = -1;
        errno = error;
        return false;
    }
    log_socket_type = type;
    return true;
}

void drop_log_socket()
{
    if (log_socket >= 0)
        close(log_socket);
    log_socket = -1;
    log_socket_type = -1;
}

// "<PRI>Mmm dd hh:mm:ss corvane[pid]: text", as the platform writes it. The
// part after the priority changes once a second at most, so it is kept.
// Returns the line's length.
std::size_t format_log_line(char *line, int priority, const char *text)
{
    static time_t stamp_time = -1;
    static pid_t stamp_pid = -1;
    static char header[64];
    static std::size_t header_length = 0;
    time_t now = std::time(nullptr);
    const pid_t pid = current_line_pid();
    if (now != stamp_time || pid != stamp_pid) {
        tm local;
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%h %e %T ", &local);
        int n = std::snprintf(header, sizeof header, "%s%s[%d]: ", stamp, log_identity,
                              static_cast<int>(pid));
        header_length = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof header - 1) : 0;
        stamp_time = now;
        stamp_pid = pid;
    }
    unsigned code = static_cast<unsigned>((priority & LOG_PRIMASK) | LOG_DAEMON);
    char *p = line;
    *p++ = '<';
    if (code >= 100)
        *p++ = static_cast<char>('0' + code / 100);
    if (code >= 10)
        *p++ = static_cast<char>('0' + code / 10 % 10);
    *p++ = static_cast<char>('0' + code % 10);
    *p++ = '>';
    std::memcpy(p, header, header_length);
    p += header_length;
    // One octet stays free for a stream's newline.
    std::size_t room = log_line_size - 1 - static_cast<std::size_t>(p - line);
    std::size_t length = std::min(std::strlen(text), room);
    std::memcpy(p, text, length);
    p += length;
    return static_cast<std::size_t>(p - line);
}

// On a stream a newline ends the line: the line's own newlines at its end
// go, one inside it becomes a blank, and one newline is added.
void frame_for_stream(queued_line &line)
{
    if (line.framed)
        return;
    while (line.length > 0 && line.octets[line.length - 1] == '\n')
        line.length--;
    std::replace(line.octets, line.octets + line.length, '\n', ' ');
    line.octets[line.length++] = '\n';
    line.framed = true;
}

queued_line &queue_slot(int i)
{
    return log_queue[(queue_first + i) % log_queue_lines];
}

void add_line(int priority, const char *text, int tells_lost = 0)
{
    queued_line &line = queue_slot(queued_lines++);
    line.framed = false;
    line.tells_lost = tells_lost;
    line.length = format_log_line(line.octets, priority, text);
}

void drop_first_lines(int count)
{
    queued_lines -= count;
    queue_first = queued_lines == 0 ? 0 : (queue_first + count) % log_queue_lines;
    first_line_sent = 0;
}

// The count of lines lost to a full queue goes out where they were lost,
// as soon as the queue has room for it.
void note_lost_lines()
{
    if (lost_lines == 0 || queued_lines == log_queue_lines)
        return;
    char text[64];
    std::snprintf(text, sizeof text, "%d log lines lost", lost_lines);
    add_line(LOG_WARNING, text, lost_lines);
    lost_lines = 0;
}

// Sends queued lines from the first on, as many as the socket takes. Lines
// that no log socket takes at all are lost, and counted for the next line
// that gets through.
void send_queued_lines()
{
    static mmsghdr headers[log_send_batch];
    static iovec parts[log_send_batch];
    bool retried = false;
    while (queued_lines > 0) {
        const bool stream = log_connect_hook() == SOCK_STREAM;
        // A run of slots that does not wrap around the ring's end.
        int run = std::min({queued_lines, log_queue_lines - queue_first, log_send_batch});
        for (int i = 0; i < run; i++) {
            queued_line &line = log_queue[queue_first + i];
            if (stream)
                frame_for_stream(line);
            std::size_t skip = i == 0 ? first_line_sent : 0;
            parts[i] = {line.octets + skip, line.length - skip};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = log_send_hook(headers, static_cast<unsigned>(run));
        if (sent >= 0 && stream) {
            std::size_t partial = sent < run ? headers[sent].msg_len : 0;
            if (sent > 0)
                drop_first_lines(std::min(sent, run));
            first_line_sent += partial;
            if (sent > 0)
                note_lost_lines();
            if (sent < run) {
                // The stream took what it had room for.
                waiting_for_room = true;
                return;
            }
            continue;
        }
        if (sent > 0) {
            drop_first_lines(std::min(sent, run));
            note_lost_lines();
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waiting_for_room = true;
            return;
        }
        // The log daemon may have been restarted: connect afresh once, and
        // send a line a stream took part of again whole.
        first_line_sent = 0;
        if (!retried) {
            retried = true;
            continue;
        }
        // A lost count that is lost itself goes back to the count, so the
        // line that finally gets through tells every line lost before it.
        for (int i = 0; i < queued_lines; i++) {
            const int told = queue_slot(i).tells_lost;
            lost_lines += told > 0 ? told : 1;
            if (told == 0)
                counts.log_lines_lost++;
        }
        drop_first_lines(queued_lines);
    }
}

} // namespace

int platform_log_connect()
{
    if (log_socket >= 0)
        return log_socket_type;
    if (connect_log_socket_of(SOCK_DGRAM))
        return SOCK_DGRAM;
    // The log daemon offers a stream socket.
    if (errno == EPROTOTYPE && connect_log_socket_of(SOCK_STREAM))
        return SOCK_STREAM;
    return -1;
}
log_connect_fn log_connect_hook = platform_log_connect;

int platform_log_send(mmsghdr *lines, unsigned count)
{
    if (log_socket < 0) {
        errno = ENOTCONN;
        return -1;
    }
    if (log_socket_type == SOCK_DGRAM) {
        int sent = sendmmsg(log_socket, lines, count, MSG_DONTWAIT);
        if (sent <= 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            drop_log_socket();
        return sent;
    }
    // A stream takes the lines as one run of octets, or the part it has
    // room for.
    static iovec run[log_send_batch];
    count = std::min<unsigned>(count, log_send_batch);
    for (unsigned i = 0; i < count; i++)
        run[i] = lines[i].msg_hdr.msg_iov[0];
    msghdr message{};
    message.msg_iov = run;
    message.msg_iovlen = count;
    ssize_t taken = sendmsg(log_socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (taken < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            drop_log_socket();
        return -1;
    }
    unsigned whole = 0;
    auto left = static_cast<std::size_t>(taken);
    while (whole < count && left >= run[whole].iov_len)
        left -= run[whole++].iov_len;
    if (whole < count)
        lines[whole].msg_len = static_cast<unsigned>(left);
    return static_cast<int>(whole);
}
log_send_fn log_send_hook = platform_log_send;

void platform_system_log(int priority, const char *text)
{
    note_lost_lines();
    if (queued_lines == log_queue_lines) {
        lost_lines++;
        counts.log_lines_lost++;
        return;
    }
    add_line(priority, text);
    if (!gathering_lines && !waiting_for_room)
        send_queued_lines();
}

void system_log_gather(bool on)
{
    gathering_lines = on;
    if (!on && !waiting_for_room && queued_lines > 0)
        send_queued_lines();
}

int system_log_waiting_socket()
{
    return queued_lines > 0 && waiting_for_room ? log_socket : -1;
}

void system_log_flush()
{
    waiting_for_room = false;
    if (!gathering_lines && queued_lines > 0)
        send_queued_lines();
}

system_log_fn system_log_hook = platform_system_log;

void system_log(int priority, const char *format, ...)
{
    // Long enough for any fixed line with a dotted address and a 79-character
    // host name; the platform would cut far longer lines anyway.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    system_log_hook(priority, line);
}

const char *address_text(in_addr_t address)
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
