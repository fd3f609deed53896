// Cutting the configuration file into entries, with the line of every
// character kept, and the reader's position for its reports.

#include "scanner.h"

#include "database.h"
#include "entry_text.h"
#include "report.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

bool reader_warnings = false;

namespace {

thread_local char entry_buffer[entry_buffer_size];

// For messages only: the entry and the symbol being evaluated, and where
// that symbol begins.
// A copy: a refused entry is freed while later reports may still ask.
thread_local char current_entry_name[value_buffer_size] = "";
// "T", a sign and ten digits.
thread_local char current_symbol_text[1 + 1 + 10 + 1];
thread_local const char *current_symbol_at = nullptr;
thread_local char warning_value[value_buffer_size] = "";
// While deferred reports are given again, where each was made.
thread_local const reading_position *replayed_position = nullptr;

}  // namespace

char (&loader_entry_buffer())[entry_buffer_size]
{
    return entry_buffer;
}

void replay_position(const reading_position *at)
{
    replayed_position = at;
}

void set_entry_name(const char *name)
{
    copy_text(current_entry_name, name);
}

void set_symbol(const char *symbol, const char *at)
{
    copy_text(current_symbol_text, symbol);
    current_symbol_at = at;
}

void set_symbol_at(const char *at, std::size_t length)
{
    std::memcpy(current_symbol_text, at, length);
    current_symbol_text[length] = '\0';
    current_symbol_at = at;
}

const char *entry_being_read()
{
    return current_entry_name;
}

const char *symbol_being_read()
{
    return current_symbol_text;
}

const char *symbol_being_read_at()
{
    return current_symbol_at;
}

void warn(const char *value, const char *format, ...)
{
    if (!reader_warnings)
        return;
    char text[report_buffer_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::snprintf(warning_value, sizeof warning_value, "%s", value);
    log_report_as(report_kind::warning, 4, "%s", text);
    warning_value[0] = '\0';
}

void warn_rule(const char *value, const char *message)
{
    const char *second = std::strchr(message, '\n');
    if (!second) {
        warn(value, "%s", message);
        return;
    }
    warn(value, "%.*s", static_cast<int>(second - message), message);
    if (reader_warnings)
        log_report_as(report_kind::hint, 6, "%s", second + 1);
}

// For each character kept of the entry being cut, how many of the file's
// line breaks within the entry came before it, so that a symbol's own line
// can be told.
namespace {
thread_local std::uint32_t entry_line_of[entry_buffer_size];
thread_local std::uint32_t entry_breaks_seen = 0;
thread_local bool scan_in_entry = false;
}  // namespace

static int read_char(std::FILE *stream)
{
    // A stream is read by one thread only: its lock would be taken for
    // every character of a file that may hold a million entries.
    int c = getc_unlocked(stream);
    if (c == '\n') {
        thread_database().scan_next_line++;
        if (scan_in_entry)
            entry_breaks_seen++;
    }
    return c;
}

void scan_entry(std::FILE *stream, char *buffer, std::size_t *size)
{
    const std::size_t capacity = *size;
    if (capacity == 0) {
        *size = 0;
        return;
    }
    std::size_t count = 0;
    bool started = false;
    enum { start, text, quoted, after_colon } state = start;

    // Stores one character while there is room. The characters of an entry
    // too long for the buffer are read on to its real end but not kept, so
    // that its tail is never taken for an entry of its own.
    bool too_long = false;
    auto store = [&](int c) {
        if (count < capacity - 1) {
            if (count < entry_buffer_size)
                entry_line_of[count] = entry_breaks_seen;
            buffer[count++] = static_cast<char>(c);
        } else {
            too_long = true;
        }
    };
    entry_breaks_seen = 0;

    if (capacity > 1) {
        for (;;) {
            int c = read_char(stream);
            if (state == start) {
                if (c == EOF)
                    break;
                if (is_space(c))
                    continue;
                if (c == '#') {
                    do
                        c = read_char(stream);
                    while (c != '\n' && c != EOF);
                    if (c == EOF)
                        break;
                    continue;
                }
                if (!started) {
                    started = true;
                    scan_in_entry = true;
                    // Reports from here on are about this entry.
                    current_entry_name[0] = '\0';
                    set_symbol("", nullptr);
                    thread_database().scan_entry_line = thread_database().scan_next_line;
                }
                std::ungetc(c, stream);
                state = text;
                continue;
            }
            if (c == EOF)
                break;
            if (state == text) {
                if (c == '\n')
                    break;
                if (c == '\\') {
                    c = read_char(stream);
                    if (c == EOF)
                        break;
                    store(c);
                    continue;
                }
                if (c == '"')
                    state = quoted;
                else if (c == ':')
                    state = after_colon;
                store(c);
            } else if (state == quoted) {
                if (c == '\\') {
                    c = read_char(stream);
                    if (c == EOF)
                        break;
                } else if (c == '"') {
                    state = text;
                }
                store(c);
            } else {  // after_colon
                if (c == '\n')
                    break;
                if (is_space(c))
                    continue;
                if (c == '\\') {
                    c = read_char(stream);
                    if (c == EOF)
                        break;
                    if (c == '\n') {
                        state = start;
                        continue;
                    }
                }
                state = text;
                store(c);
            }
        }
    }
    scan_in_entry = false;
    buffer[count] = '\0';
    if (too_long) {
        // Named as the evaluator will name it, and told at the line where
        // it is cut, for the checker.
        const char *name = buffer;
        std::size_t room = sizeof current_entry_name;
        take_string(&name, current_entry_name, &room);
        current_symbol_at = buffer + count - 1;
        log_report_as(report_kind::warning, 3, "entry too long at line %d",
                      thread_database().scan_entry_line);
    }
    *size = count;
}

reading_position reading_now()
{
    if (replayed_position)
        return *replayed_position;
    int line = thread_database().scan_entry_line;
    const char *at = current_symbol_at;
    if (at && at >= entry_buffer && at < entry_buffer + entry_buffer_size)
        line += static_cast<int>(entry_line_of[at - entry_buffer]);
    return {current_entry_name, current_symbol_text, line, warning_value};
}
