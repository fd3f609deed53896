#include "corvane.h"
#include "counters.h"
#include "fixtures.h"
#include "report.h"
#include "tzone.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <algorithm>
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
    std::string long_text(2 * report_buffer_size, 'a');
    std::string line = report(6, long_text.c_str());
    // prefix + all but one octet of the buffer + line feed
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
    seam_hooks hooks;
    constexpr int queue_lines = 4096;
    log_connect_hook = []() -> int { return SOCK_DGRAM; };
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
}

// A stream log socket that takes at most stream_room octets a call, and
// the octets it took.
std::size_t stream_room = 0;
std::string stream_octets;

int stream_taking(mmsghdr *lines, unsigned count)
{
    std::size_t room = stream_room;
    if (room == 0) {
        errno = EAGAIN;
        return -1;
    }
    unsigned whole = 0;
    for (; whole < count; whole++) {
        const iovec &part = lines[whole].msg_hdr.msg_iov[0];
        std::size_t n = std::min(room, part.iov_len);
        stream_octets.append(static_cast<const char *>(part.iov_base), n);
        room -= n;
        if (n < part.iov_len) {
            lines[whole].msg_len = static_cast<unsigned>(n);
            break;
        }
    }
    return static_cast<int>(whole);
}

// The texts of the newline-ended lines of the stream; the rest stays.
std::vector<std::string> stream_texts()
{
    std::vector<std::string> texts;
    std::size_t at;
    while ((at = stream_octets.find('\n')) != std::string::npos) {
        std::string line = stream_octets.substr(0, at);
        stream_octets.erase(0, at + 1);
        texts.push_back(line.substr(line.find("]: ") + 3));
    }
    return texts;
}

TEST(SystemLog, AStreamGetsWholeNewlineEndedLinesAcrossShortWritesAndTheSameLossCount)
{
    seam_hooks hooks;
    log_connect_hook = []() -> int { return SOCK_STREAM; };
    log_send_hook = stream_taking;
    system_log_hook = platform_system_log;
    stream_octets.clear();

    // A line's own newline at its end is not doubled, one inside it cannot
    // make two lines.
    stream_room = 1 << 20;
    system_log(LOG_INFO, "req from %s\n", "x");
    system_log(LOG_INFO, "two\nparts");
    EXPECT_EQ(stream_texts(), (std::vector<std::string>{"req from x", "two parts"}));
    EXPECT_EQ(stream_octets, "");

    // A stream that takes 7 octets at a time cuts lines anywhere; the rest
    // of a line leaves first once there is room again.
    stream_room = 7;
    for (int i = 0; i < 3; i++)
        system_log(LOG_INFO, "short %d", i);
    EXPECT_NE(system_log_waiting_socket(), 0);
    for (int i = 0; i < 100 && !stream_octets.ends_with("short 2\n"); i++)
        system_log_flush();
    EXPECT_EQ(stream_texts(), (std::vector<std::string>{"short 0", "short 1", "short 2"}));

    // A full stream: the queue holds 4096 lines, the rest are counted.
    stream_room = 0;
    for (int i = 0; i < 4096 + 3; i++)
        system_log(LOG_INFO, "line %d", i);
    stream_room = 1 << 20;
    system_log_flush();
    std::vector<std::string> texts = stream_texts();
    ASSERT_EQ(texts.size(), 4096u + 1);
    EXPECT_EQ(texts[0], "line 0");
    EXPECT_EQ(texts[4095], "line 4095");
    EXPECT_EQ(texts.back(), "3 log lines lost");
    EXPECT_EQ(stream_octets, "");
}

// No log socket to be had while log_gone is set: every send fails as a
// send on a socket that could not be connected does.
bool log_gone = false;

int gone_or_taking(mmsghdr *lines, unsigned count)
{
    if (log_gone) {
        errno = ENOTCONN;
        return -1;
    }
    return full_or_taking(lines, count);
}

TEST(SystemLog, TheLostCountKeepsCountingWhileNoLogSocketCanBeConnected)
{
    seam_hooks hooks;
    log_connect_hook = []() -> int { return log_gone ? -1 : SOCK_DGRAM; };
    log_send_hook = gone_or_taking;
    system_log_hook = platform_system_log;
    log_full = false;
    logged_texts.clear();
    counts = {};
    log_gone = true;
    for (int i = 0; i < 600; i++)
        system_log(LOG_INFO, "line %d", i);
    EXPECT_TRUE(logged_texts.empty());
    // The count line that was lost with each of them is no line of its own.
    EXPECT_EQ(counts.log_lines_lost, 600u);

    log_gone = false;
    system_log(LOG_INFO, "back");
    EXPECT_EQ(logged_texts, (std::vector<std::string>{"600 log lines lost", "back"}));
    system_log(LOG_INFO, "after");
    EXPECT_EQ(logged_texts.back(), "after");
    EXPECT_EQ(logged_texts.size(), 3u);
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
