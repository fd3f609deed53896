#include "corvane.h"
#include "report.h"
#include "tzone.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>
#include <syslog.h>
#include <sys/socket.h>
#include <cerrno>
#include <string>

namespace {

std::string report(int level, const char *text)
{
    testing::internal::CaptureStderr();
    log_report(level, "%s", text);
    return testing::internal::GetCapturedStderr();
}

TEST(Report, LevelTextsAreTenCharacters)
{
    for (int i = 0; i < report_level_count; i++)
        EXPECT_EQ(std::strlen(report_level_names[i]), 10u) << i;
}

TEST(Report, LineFormatAndLevelClamping)
{
    progname = "in.corvane";
    log_report_stderr(0);
    debug_level = 3;
    EXPECT_EQ(report(3, "bind: failed"), "in.corvane: error(3):  bind: failed\n");
    EXPECT_EQ(report(5, "x"), "in.corvane: note(5):   x\n");
    for (int level : {-1, 8, 9, 100})
        EXPECT_EQ(report(level, "m"), "in.corvane: level(?):  m\n") << level;
    progname = "corvane";
}

TEST(Report, GatedByDebugLevelWhenSwitchIsOff)
{
    log_report_stderr(0);
    debug_level = 2;
    EXPECT_EQ(report(3, "hidden"), "");
    debug_level = 3;
    EXPECT_NE(report(3, "shown"), "");
    debug_level = 0;
    log_report_stderr(1);
    EXPECT_NE(report(6, "switch on"), "");
    log_report_stderr(0);
}

TEST(Report, LongTextIsCutAtTheBuffer)
{
    log_report_stderr(0);
    debug_level = 3;
    std::string long_text(500, 'a');
    std::string line = report(6, long_text.c_str());
    // prefix + 127 characters of the message + line feed
    std::string prefix = std::string(progname) + ": info(6):   ";
    EXPECT_EQ(line, prefix + std::string(report_buffer_size - 1, 'a') + "\n");
    debug_level = 0;
}

TEST(Report, FatalReportEndsTheProcessWithStatusOne)
{
    progname = "in.corvane";
    log_report_stderr(1);
    EXPECT_EXIT(fatal_report("bind: %s", "refused"), testing::ExitedWithCode(1),
                "^in.corvane: error\\(3\\):  bind: refused\n$");
    log_report_stderr(0);
    progname = "corvane";
}

// A log socket that is full while log_full is set, and what it took.
bool log_full = false;
std::vector<std::string> logged_texts;
std::vector<unsigned> log_calls;

int full_or_taking(mmsghdr *lines, unsigned count)
{
    log_calls.push_back(count);
    if (log_full) {
        errno = EAGAIN;
        return -1;
    }
    for (unsigned i = 0; i < count; i++) {
        const iovec &part = lines[i].msg_hdr.msg_iov[0];
        std::string line(static_cast<const char *>(part.iov_base), part.iov_len);
        logged_texts.push_back(line.substr(line.find("]: ") + 3));
    }
    return static_cast<int>(count);
}

TEST(SystemLog, LinesWaitForAFullSocketInOrderAndThoseBeyondTheQueueAreCounted)
{
    constexpr int queue_lines = 4096;
    log_send_hook = full_or_taking;
    system_log_hook = platform_system_log;
    log_full = true;
    logged_texts.clear();
    log_calls.clear();
    for (int i = 0; i < queue_lines + 5; i++)
        system_log(LOG_INFO, "line %d", i);
    // One try found the socket full; the rest wait for the loop's word.
    EXPECT_EQ(log_calls.size(), 1u);
    EXPECT_TRUE(logged_texts.empty());

    log_full = false;
    system_log_flush();
    ASSERT_EQ(logged_texts.size(), queue_lines + 1u);
    for (int i = 0; i < queue_lines; i++)
        ASSERT_EQ(logged_texts[i], "line " + std::to_string(i));
    EXPECT_EQ(logged_texts.back(), "5 log lines lost");
    // With room again, a line goes at once and alone.
    system_log(LOG_INFO, "after");
    EXPECT_EQ(logged_texts.back(), "after");
    EXPECT_EQ(log_calls.back(), 1u);
    EXPECT_EQ(system_log_waiting_socket(), -1);
    log_send_hook = platform_log_send;
}

TEST(TimeOffset, FromTimeZone)
{
    struct row {
        const char *tz;
        long offset;
    } rows[] = {{"UTC0", 0}, {"EST5EDT", 18000}, {"CET-1CEST", -3600}};
    for (auto &r : rows) {
        setenv("TZ", r.tz, 1);
        capture_time_offset();
        EXPECT_EQ(local_time_offset, r.offset) << r.tz;
    }
    unsetenv("TZ");
}

} // namespace
