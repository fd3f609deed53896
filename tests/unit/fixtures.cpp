#include "fixtures.h"

#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

std::vector<logged_line> logged_lines;

static void record_line(int priority, const char *text)
{
    logged_lines.push_back({priority, text});
}

void observe_system_log()
{
    logged_lines.clear();
    system_log_hook = record_line;
}

std::string capture_stderr(void (*fn)(void *), void *context)
{
    testing::internal::CaptureStderr();
    fn(context);
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

std::string temp_file_with(const std::string &text)
{
    char name[] = "/tmp/corvane-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        std::abort();
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
    close(fd);
    static std::vector<std::string> made;
    made.push_back(name);
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit([] {
            for (auto &n : made)
                unlink(n.c_str());
        });
    }
    return name;
}
