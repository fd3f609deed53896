#include "control.h"

#include "clock.h"
#include "counters.h"
#include "dumptab.h"
#include "hostdir.h"
#include "hwaddr.h"
#include "loader.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"
#include "unknown.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

control_reload_fn control_reload_hook = nullptr;

namespace {

// ---------------------------------------------------------------------------
// Requests and their answers

json refusal(std::string_view why)
{
    return {{"ok", false}, {"error", why}};
}

// A member that must be a string when it is there: false when it is of
// another type; *out is left as it was when the member is missing.
bool string_member(const json &request, const char *name, std::string *out)
{
    const auto it = request.find(name);
    if (it == request.end())
        return true;
    if (!it->is_string())
        return false;
    *out = it->get<std::string>();
    return true;
}

// The fields of an entry as the dump writes them, one member each, and the
// entry as one line of the configuration file. The values keep the
// reader's syntax (quotes and escapes), so that a value reads back as
// itself.
json entry_json(const host_entry *entry)
{
    json fields = json::object();
    std::string line = entry_name(entry);
    line += ':';
    for (const host_field &row : host_fields) {
        if (row.dump == dump_format::name)
            continue;
        char *text = nullptr;
        std::size_t size = 0;
        std::FILE *stream = open_memstream(&text, &size);
        if (!stream)
            continue;
        dump_field(stream, entry, row);
        std::fclose(stream);
        std::string_view rest(text, size);
        constexpr std::string_view start = dump_field_start;
        while (!rest.empty()) {
            if (rest.substr(0, start.size()) == start)
                rest.remove_prefix(start.size());
            std::size_t next = rest.find(start);
            std::string_view piece = rest.substr(0, next);
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
            line.append(piece);
            if (piece.ends_with(':'))
                piece.remove_suffix(1);
            // ht= carries ha= beside it: the type first, so that the
            // address can be read.
            std::vector<std::string_view> parts{piece};
            if (row.dump == dump_format::hw_pair) {
                const std::size_t pair = piece.find(":ha=");
                if (pair != std::string_view::npos)
                    parts = {piece.substr(0, pair), piece.substr(pair + 1)};
            }
            for (std::string_view part : parts) {
                const std::size_t equals = part.find('=');
                if (equals == std::string_view::npos)
                    fields[std::string(part)] = true;
                else
                    fields[std::string(part.substr(0, equals))] = part.substr(equals + 1);
            }
        }
        std::free(text);
    }
    json answer = {{"name", entry_name(entry)}, {"fields", fields}, {"entry", line},
                   {"file", entry_file(entry)}, {"line", entry->line}};
    if (entry->template_name)
        answer["template"] = static_cast<const char *>(entry->template_name->text);
    return answer;
}

// Hexadecimal octets, with ':', '-' or '.' between them or nothing: exactly
// as many as the hardware type has.
bool parse_hw_key(std::string_view text, int hw_type, std::uint8_t (&octets)[max_hw_addr_len])
{
    const std::size_t length = hw_length_of(hw_type);
    if (length == 0 || length > max_hw_addr_len)
        return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < length; i++) {
        if (i > 0 && at < text.size() && (text[at] == ':' || text[at] == '-' || text[at] == '.'))
            at++;
        unsigned value = 0;
        for (int digit = 0; digit < 2; digit++, at++) {
            if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])))
                return false;
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        octets[i] = static_cast<std::uint8_t>(value);
    }
    return at == text.size();
}

json host_get(const json &request)
{
    std::string key;
    if (!string_member(request, "key", &key) || key.empty())
        return refusal("host-get needs a key: a name, a hardware address or an IP address");
    int hw_type = 1;
    if (const auto it = request.find("htype"); it != request.end()) {
        if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 255)
            return refusal("htype must be a number from 0 to 255");
        hw_type = static_cast<int>(it->get<long long>());
    }
    const host_entry *entry = nullptr;
    const char *by = "name";
    in_addr address{};
    std::uint8_t octets[max_hw_addr_len];
    if (inet_pton(AF_INET, key.c_str(), &address) == 1) {
        entry = find_by_ip(address.s_addr);
        by = "ip";
    } else if (parse_hw_key(key, hw_type, octets)) {
        entry = find_by_hw(static_cast<std::uint8_t>(hw_type), octets);
        by = "hw";
    }
    if (!entry && key.size() < value_buffer_size) {
        entry = find_by_name(key.c_str());
        if (entry)
            by = "name";
    }
    if (!entry)
        return refusal("no entry for \"" + key + "\"");
    return {{"ok", true}, {"by", by}, {"host", entry_json(entry)}};
}

json reload(const json &)
{
    if (!control_reload_hook)
        return refusal("reload is not possible here");
    control_reload_hook();
    const database &table = thread_database().table;
    return {{"ok", true},
            {"under_way", load_under_way()},
            {"entries", table.entries_read},
            {"hosts", table.hosts_read}};
}

json counters(const json &)
{
    json numbers = json::object();
    for (const counter_row &row : counter_rows)
        numbers[row.name] = counts.*row.member;
    numbers["replies"] = replies(counts);
    char line[counter_line_size];
    format_counter_line(line, counts);
    return {{"ok", true}, {"counters", numbers}, {"line", line}};
}

// The reports of a check, as the reader makes them.
std::vector<json> *check_reports = nullptr;

void collect_report(int level, report_kind kind, const char *text)
{
    // Progress lines of the reader are not about the text.
    if (!check_reports || (kind == report_kind::note && level >= 5))
        return;
    const reading_position at = reading_now();
    // A warning is of its symbol's line, any other report of its entry's.
    const bool own_line = kind == report_kind::warning || kind == report_kind::hint;
    json report = {{"line", own_line ? at.line : thread_database().scan_entry_line},
                   {"kind", report_kind_name(kind)},
                   {"message", text}};
    if (at.entry && at.entry[0])
        report["entry"] = at.entry;
    if (at.symbol && at.symbol[0])
        report["symbol"] = at.symbol;
    check_reports->push_back(std::move(report));
}

// The reports the reader makes while it lives, collected for an answer.
struct collecting_reports {
    std::vector<json> reports;
    report_hook_fn hook_before = report_hook;
    collecting_reports()
    {
        check_reports = &reports;
        report_hook = collect_report;
    }
    ~collecting_reports()
    {
        report_hook = hook_before;
        check_reports = nullptr;
    }
    collecting_reports(const collecting_reports &) = delete;
    collecting_reports &operator=(const collecting_reports &) = delete;
};

// The text is read as the checker reads a file (with its warnings and
// hints), into a database of its own while the served one stands aside;
// names are not looked up, so the loop never waits for a name server.
json check(const json &request)
{
    std::string text;
    if (!string_member(request, "text", &text))
        return refusal("check needs the text to check");
    // fmemopen takes no empty buffer.
    std::FILE *stream = text.empty() ? std::fopen("/dev/null", "r")
                                     : fmemopen(text.data(), text.size(), "r");
    if (!stream)
        return refusal(std::string("check: ") + errno_text());
    collecting_reports collected;
    const std::vector<json> &reports = collected.reports;
    database *served = take_database();
    set_resolver_off_limits(true);
    reader_warnings = true;
    thread_reads_host_directories() = false;
    load_entries(stream);
    thread_reads_host_directories() = true;
    reader_warnings = false;
    const bool needed_names = resolver_was_needed();
    set_resolver_off_limits(false);
    std::fclose(stream);
    database *checked = take_database();
    put_database(served);
    const int entries = checked->entries_read;
    const int hosts = checked->hosts_read;
    free_database(checked);

    // Every bad symbol of an entry is told; the entry is refused once.
    int refused = 0, duplicates = 0, warnings = 0, refused_line = -1;
    for (const json &report : reports) {
        const std::string kind = report["kind"];
        const int line = report["line"];
        if (kind == "refusal" && line != refused_line) {
            refused++;
            refused_line = line;
        }
        duplicates += kind == "duplicate";
        warnings += kind == "warning";
    }
    json answer = {{"ok", refused == 0 && duplicates == 0},
                   {"entries", entries},
                   {"hosts", hosts},
                   {"refused", refused},
                   {"duplicates", duplicates},
                   {"warnings", warnings},
                   {"reports", reports}};
    if (needed_names)
        answer["names_not_looked_up"] = true;
    if (!answer["ok"])
        answer["error"] = "refused";
    return answer;
}

std::string hex_text(const std::uint8_t *octets, std::size_t length)
{
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < length; i++) {
        std::snprintf(two, sizeof two, i ? ":%02X" : "%02X", octets[i]);
        text += two;
    }
    return text;
}

std::string dotted(in_addr_t address)
{
    char text[INET_ADDRSTRLEN];
    in_addr a{address};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

json unknown_clients(const json &request)
{
    std::size_t limit = control_unknown_default;
    if (const auto it = request.find("limit"); it != request.end()) {
        if (!it->is_number_integer() || it->get<long long>() < 0)
            return refusal("limit must be a number of clients, 0 or more");
        limit = static_cast<std::size_t>(std::min<long long>(it->get<long long>(),
                                                             unknown_table_size));
    }
    static std::array<const unknown_client *, unknown_table_size> newest;
    const std::size_t count = newest_unknown_clients({newest.data(), limit});
    const std::int64_t now_ms = monotonic_ms();
    const std::int64_t now_wall = std::time(nullptr);
    json clients = json::array();
    for (std::size_t i = 0; i < count; i++) {
        const unknown_client &c = *newest[i];
        json said = json::object();
        for (const unknown_said_row &row : unknown_said_rows) {
            const unknown_text &t = c.*row.text;
            if (t.length == 0)
                continue;
            said[row.label] =
                row.hex ? hex_text(t.octets, t.length)
                        : std::string(escaped({reinterpret_cast<const char *>(t.octets),
                                               t.length}).text);
        }
        char *record = nullptr;
        std::size_t size = 0;
        if (std::FILE *stream = open_memstream(&record, &size)) {
            write_unknown_client(stream, c, now_ms, now_wall);
            std::fclose(stream);
        }
        json client = {{"htype", c.htype},
                       {"hw", hex_text(c.chaddr, c.hlen)},
                       {"requests", c.requests},
                       {"first_heard", now_wall - (now_ms - c.first_heard_ms) / 1000},
                       {"last_heard", now_wall - (now_ms - c.last_heard_ms) / 1000},
                       {"protocol", c.dhcp_type ? "dhcp" : "bootp"},
                       {"said", said},
                       {"record", record ? std::string(record, size) : std::string()}};
        std::free(record);
        if (c.dhcp_type)
            client["message_type"] = c.dhcp_type;
        if (c.ifindex)
            client["interface"] = c.ifindex;
        if (c.giaddr)
            client["giaddr"] = dotted(c.giaddr);
        if (c.has_arch)
            client["arch"] = c.arch;
        clients.push_back(std::move(client));
    }
    return {{"ok", true}, {"count", unknown_client_count()}, {"clients", clients}};
}

// A host file is named by its host: letters, digits, '-', '_' and '.',
// not first, so that no name reaches outside the directory or is skipped.
constexpr std::size_t host_file_name_limit = 63;
bool host_file_name(std::string_view name)
{
    if (name.empty() || name.size() > host_file_name_limit || name.front() == '.' ||
        skipped_host_file_name(name))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

// Where a host of another file is, for a refusal that sends the operator there.
std::string place_of(const host_entry *entry)
{
    return std::string(entry_file(entry)) + ":" + std::to_string(entry->line);
}

// The names of the entries of a text, cut as the reader cuts them.
std::vector<std::string> entry_names(std::string &text)
{
    std::vector<std::string> names;
    std::FILE *stream = fmemopen(text.data(), text.size(), "r");
    if (!stream)
        return names;
    for (;;) {
        char buffer[entry_buffer_size];
        std::size_t length = sizeof buffer;
        scan_entry(stream, buffer, &length);
        if (length == 0)
            break;
        std::string_view entry(buffer, strnlen(buffer, length));
        names.emplace_back(entry.substr(0, entry.find(':')));
    }
    std::fclose(stream);
    return names;
}

// A name added to or taken from a directory lasts once the directory is
// on disk.
void sync_directory(const std::string &directory)
{
    if (const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

// Writes the text as the file at path in one step: a reader sees the old
// file or the new one, never a part, and the new one survives a crash.
bool write_host_file(const std::string &directory, const std::string &name, const std::string &text,
                     std::string *why)
{
    if (mkdir(directory.c_str(), 0755) < 0 && errno != EEXIST) {
        *why = directory + ": " + errno_text();
        return false;
    }
    const std::string temporary = directory + "/." + name + ".tmp";
    const std::string path = directory + "/" + name;
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = temporary + ": " + errno_text();
        return false;
    }
    std::string contents = text;
    if (contents.empty() || contents.back() != '\n')
        contents += '\n';
    bool written = true;
    for (std::size_t at = 0; written && at < contents.size();) {
        const ssize_t put = write(fd, contents.data() + at, contents.size() - at);
        if (put < 0 && errno == EINTR)
            continue;
        written = put > 0;
        at += put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    written = written && fsync(fd) == 0;
    if (close(fd) < 0)
        written = false;
    if (!written || rename(temporary.c_str(), path.c_str()) < 0) {
        *why = path + ": " + errno_text();
        unlink(temporary.c_str());
        return false;
    }
    sync_directory(directory);
    return true;
}

json host_put(const json &request)
{
    std::string text;
    if (!string_member(request, "entry", &text) || text.empty())
        return refusal("host-put needs an entry: one entry in the configuration file's syntax");
    if (text.size() >= entry_buffer_size)
        return refusal("the entry is longer than " + std::to_string(entry_buffer_size - 1) + " octets");
    const std::vector<std::string> names = entry_names(text);
    if (names.size() != 1)
        return refusal("host-put takes exactly one entry, not " + std::to_string(names.size()));
    const std::string &name = names.front();
    if (!host_file_name(name))
        return refusal("\"" + name + "\" can not name a host file: letters, digits, '-', '_' and '.' "
                       "(not first), at most " + std::to_string(host_file_name_limit));
    const std::string directory = put_directory();
    const std::string path = directory + "/" + name;
    if (const host_entry *held = find_by_name(name.c_str()); held && entry_file(held) != path)
        return refusal("host \"" + name + "\" is in " + place_of(held) + "; change it there");

    const bool replaced = access(path.c_str(), F_OK) == 0;
    std::FILE *stream = fmemopen(text.data(), text.size(), "r");
    if (!stream)
        return refusal(std::string("host-put: ") + errno_text());
    std::vector<json> reports;
    file_change change;
    {
        collecting_reports collected;
        change = change_host_file(path, stream);
        reports = std::move(collected.reports);
    }
    std::fclose(stream);
    const bool refused = std::any_of(reports.begin(), reports.end(), [](const json &report) {
        return report["kind"] == "refusal" || report["kind"] == "duplicate";
    });
    json answer = {{"file", path}, {"reports", reports}, {"replaced", replaced}};
    if (refused) {
        if (change == file_change::applied)
            restore_host_file(path);
        answer["ok"] = false;
        answer["error"] = "the entry is refused; nothing was changed";
        return answer;
    }
    std::string why;
    if (!write_host_file(directory, name, text, &why)) {
        if (change == file_change::applied)
            restore_host_file(path);
        answer["ok"] = false;
        answer["error"] = "can not write the host file: " + why;
        return answer;
    }
    if (change == file_change::applied) {
        note_host_file_written(path);
    } else if (whole_reload_hook) {
        // Not to be read in place (a name to look up, a port, or another
        // file's key): the whole configuration is read again with it.
        whole_reload_hook();
        answer["whole_reload"] = true;
    }
    answer["ok"] = true;
    return answer;
}

json host_delete(const json &request)
{
    std::string name;
    if (!string_member(request, "name", &name) || name.empty())
        return refusal("host-delete needs the name of a host");
    const std::string directory = put_directory();
    const std::string path = directory + "/" + name;
    struct stat status;
    if (!host_file_name(name) || lstat(path.c_str(), &status) < 0 || !S_ISREG(status.st_mode)) {
        if (name.size() < value_buffer_size)
            if (const host_entry *held = find_by_name(name.c_str()))
                return refusal("host \"" + name + "\" is in " + place_of(held) +
                               ", not a host file of the put directory");
        return refusal("no host file for \"" + name + "\"");
    }
    if (unlink(path.c_str()) < 0)
        return refusal("can not remove " + path + ": " + errno_text());
    sync_directory(directory);
    if (change_host_file(path, nullptr) == file_change::whole_reload && whole_reload_hook)
        whole_reload_hook();
    return {{"ok", true}, {"file", path}};
}

struct request_row {
    const char *name;
    json (*answer)(const json &request);
};
constexpr request_row request_rows[] = {
    {"host-get", host_get},
    {"reload", reload},
    {"counters", counters},
    {"check", check},
    {"unknown-clients", unknown_clients},
    {"host-put", host_put},
    {"host-delete", host_delete},
};

std::string reply_text(const json &reply)
{
    // Texts a client sent come back as they were; octets that are no UTF-8
    // are replaced, not a failure.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string control_reply(std::string_view line, bool *malformed)
{
    if (malformed)
        *malformed = false;
    const json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        if (malformed)
            *malformed = true;
        return reply_text(refusal("malformed request: one JSON object per line"));
    }
    std::string name;
    if (!string_member(request, "request", &name) || name.empty()) {
        if (malformed)
            *malformed = true;
        return reply_text(refusal("malformed request: no \"request\" member"));
    }
    for (const request_row &row : request_rows)
        if (name == row.name)
            return reply_text(row.answer(request));
    return reply_text(refusal("unknown request \"" + name + "\""));
}

// ---------------------------------------------------------------------------
// The socket and its clients

namespace {

std::string control_path = default_control_path;
gid_t control_gid = 0;
bool group_given = false;
int listener = -1;

struct control_client {
    int fd = -1;
    std::string in;          // what is read of the line under way
    std::string out;         // replies not yet taken
    std::int64_t heard_ms = 0;  // the last octet read or written
    int bad_lines = 0;
    bool closing = false;    // sends what waits, then goes
};
std::array<control_client, control_client_limit> clients;

void drop(control_client &c)
{
    close(c.fd);
    c = control_client{};
}

// Sends what waits; false when the client is gone.
bool flush(control_client &c, std::int64_t now_ms)
{
    while (!c.out.empty()) {
        const ssize_t sent = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        c.out.erase(0, static_cast<std::size_t>(sent));
        c.heard_ms = now_ms;
    }
    return !(c.closing && c.out.empty());
}

void answer_line(control_client &c, std::string_view line)
{
    bool malformed = false;
    c.out += control_reply(line, &malformed);
    c.out += '\n';
    if (malformed && ++c.bad_lines >= control_bad_line_limit)
        c.closing = true;
}

// Reads what the client sent; false when the client is gone.
bool take_input(control_client &c, std::int64_t now_ms)
{
    char chunk[16 * 1024];
    const ssize_t got = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0)
        return false;
    if (got < 0)
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    c.heard_ms = now_ms;
    c.in.append(chunk, static_cast<std::size_t>(got));
    return true;
}

bool has_line(const control_client &c)
{
    return !c.closing && c.in.find('\n') != std::string::npos;
}

// Answers the lines read so far, a few at a time so that one client cannot
// hold the loop, and none while control_output_limit octets of answers wait;
// a line past the limit ends the client.
void answer_lines(control_client &c)
{
    for (int lines = 0; lines < control_lines_per_turn && has_line(c) &&
                        c.out.size() < control_output_limit;
         lines++) {
        const std::size_t end = c.in.find('\n');
        if (end > control_line_limit)
            break;
        std::string_view line(c.in.data(), end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // A NUL is no text at all: the client is not speaking this protocol.
        if (line.find('\0') != std::string_view::npos) {
            c.out += reply_text(refusal("garbage on the control socket")) + "\n";
            c.closing = true;
        } else if (!line.empty()) {
            answer_line(c, line);
        }
        c.in.erase(0, end + 1);
    }
    const std::size_t pending = c.in.find('\n');
    if (!c.closing && (pending == std::string::npos ? c.in.size() : pending) > control_line_limit) {
        c.out += reply_text(refusal("request line longer than " +
                                    std::to_string(control_line_limit) + " octets")) + "\n";
        c.in.clear();
        c.closing = true;
    }
}

void accept_clients(std::int64_t now_ms)
{
    for (std::size_t accepted = 0; accepted < control_client_limit; accepted++) {
        auto free_slot = std::find_if(clients.begin(), clients.end(),
                                      [](const control_client &c) { return c.fd < 0; });
        // The rest wait in the listen queue for a slot.
        if (free_slot == clients.end())
            return;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // The loop's wait is select: a descriptor past its set is no client.
        if (fd >= FD_SETSIZE) {
            const std::string busy = reply_text(refusal("too many control clients")) + "\n";
            send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        free_slot->fd = fd;
        free_slot->heard_ms = now_ms;
    }
}

// The moment a client is dropped for want of progress.
std::int64_t deadline_of(const control_client &c)
{
    return c.heard_ms + (c.out.empty() ? control_idle_ms : control_stall_ms);
}

int bind_socket()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (control_path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, control_path.c_str(), control_path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A socket left by a server that is gone is replaced; one that answers
    // belongs to a server that runs, and anything else is not touched.
    struct stat status;
    if (lstat(control_path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            close(fd);
            errno = EEXIST;
            return -1;
        }
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
            errno == EAGAIN) {
            close(fd);
            errno = EADDRINUSE;
            return -1;
        }
        unlink(control_path.c_str());
    }
    // The default directory is the server's own; nobody else makes it.
    if (control_path == default_control_path)
        mkdir(default_control_dir, 0755);
    // Made with no bits for anyone, then given the group's: nobody connects
    // in between.
    const mode_t mask = umask(0777);
    const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    umask(mask);
    if (bound < 0 ||
        chown(control_path.c_str(), 0, group_given ? control_gid : 0) < 0 ||
        chmod(control_path.c_str(), group_given ? 0660 : 0600) < 0 ||
        listen(fd, control_backlog) < 0) {
        const int error = errno;
        if (bound == 0)
            unlink(control_path.c_str());
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

void set_control_path(const char *path)
{
    control_path = path ? path : "";
}

bool set_control_group(const char *name)
{
    const group *found = name ? getgrnam(name) : nullptr;
    if (!found)
        return false;
    control_gid = found->gr_gid;
    group_given = true;
    return true;
}

void start_control(int passed_fd)
{
    if (passed_fd >= 0) {
        listener = passed_fd;
        return;
    }
    if (control_path.empty())
        return;
    listener = bind_socket();
    if (listener < 0)
        log_report(3, "control socket %s: %s", control_path.c_str(), errno_text());
}

void control_add_sockets(fd_set *readers, fd_set *writers, int *max_fd)
{
    if (listener < 0)
        return;
    // While every slot is taken, new clients wait in the listen queue for
    // one (a burst of a provisioning tool's requests is served in turn)
    // rather than being turned away.
    if (std::any_of(clients.begin(), clients.end(), [](const control_client &c) { return c.fd < 0; })) {
        FD_SET(listener, readers);
        *max_fd = std::max(*max_fd, listener);
    }
    for (const control_client &c : clients) {
        if (c.fd < 0)
            continue;
        // A client with a reply waiting is not read: what it sends waits in
        // its own socket until it takes the reply.
        FD_SET(c.fd, c.out.empty() ? readers : writers);
        *max_fd = std::max(*max_fd, c.fd);
    }
}

int control_wait_ms()
{
    std::int64_t soonest = -1;
    for (const control_client &c : clients) {
        if (c.fd < 0)
            continue;
        // Lines read but not yet answered are answered at once.
        if (c.out.empty() && has_line(c))
            return 0;
        if (soonest < 0 || deadline_of(c) < soonest)
            soonest = deadline_of(c);
    }
    if (soonest < 0)
        return -1;
    return static_cast<int>(std::max<std::int64_t>(0, soonest - monotonic_ms()));
}

void control_after_wait(const fd_set *readers, const fd_set *writers)
{
    if (listener < 0)
        return;
    const std::int64_t now_ms = monotonic_ms();
    for (control_client &c : clients) {
        if (c.fd < 0)
            continue;
        bool alive = true;
        if (FD_ISSET(c.fd, writers))
            alive = flush(c, now_ms);
        else if (FD_ISSET(c.fd, readers))
            alive = take_input(c, now_ms);
        if (alive && c.out.empty()) {
            answer_lines(c);
            alive = flush(c, now_ms);
        }
        if (!alive || now_ms >= deadline_of(c))
            drop(c);
    }
    if (FD_ISSET(listener, readers))
        accept_clients(now_ms);
}
