#include "report.h"

#include "corvane.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

const char *const report_level_names[report_level_count] = {
    "emerg(0): ", "alert(1): ", "crit(2):  ", "error(3): ", "warn(4):  ",
    "note(5):  ", "info(6):  ", "debug(7): ", "level(?): ",
};

static int report_to_stderr = 1;
static char report_buffer[report_buffer_size];
report_hook_fn report_hook = nullptr;

void log_report_stderr(int on)
{
    report_to_stderr = on;
}

void log_report(int level, const char *format, ...)
{
    if (level < 0 || level >= report_level_count)
        level = report_level_count - 1;

    va_list args;
    va_start(args, format);
    // vsnprintf cuts an overlong text at the buffer's end; long client
    // supplied names cannot run past it.
    std::vsnprintf(report_buffer, sizeof report_buffer, format, args);
    va_end(args);

    if (report_hook) {
        report_hook(level, report_buffer);
        return;
    }
    if (report_to_stderr || debug_level > 2)
        std::fprintf(stderr, "%s: %s %s\n", progname, report_level_names[level], report_buffer);
}

const char *errno_text()
{
    return std::strerror(errno);
}

void platform_system_log(int priority, const char *text)
{
    syslog(priority, "%s", text);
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
