#include "corvane.h"
#include "report.h"
#include "tzone.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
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
