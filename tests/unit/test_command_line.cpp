/*
 * Checks how command-line words become the server's global settings, and what is written to
 * standard error on the way. Since those globals outlive a test, reset_options runs before each
 * parse. The parse helper is for command lines that return: it hands back the captured text, and
 * the test then reads the globals. Command lines that end the process go straight to
 * parse_arguments inside EXPECT_EXIT, which runs them in a child process and compares its exit
 * status and its standard error.
 */
#include "corvane.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

void reset_options()
{
    progname = "corvane";
    debug_level = 0;
    standalone_mode = true;
    inactivity_timeout = {15 * 60, 0};
    // -t0 leaves this pointer null, so it is set again here; restoring the seconds alone would
    // carry the missing limit into the next parse.
    wait_limit = &inactivity_timeout;
    bootptab_path = "/etc/bootptab";
    dump_path = "/tmp/corvane.dump";
    start_directory = nullptr;
    run_as_user = nullptr;
}


// Parses a command line (without the program name) and returns stderr.
std::string parse(std::vector<std::string> words)
{
    reset_options();
    // Static, with the argv below, so that a setting that points into an argument can still be
    // read after the return. The next call replaces the words, so results have to be checked
    // before it.
    static std::vector<std::string> keep;
    keep = words;
    keep.insert(keep.begin(), "corvane");
    static std::vector<char *> argv;
    argv.clear();
    // Addresses are taken only after the insert above, which moves the strings and would leave
    // earlier pointers stale.
    for (auto &w : keep)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    parse_arguments(static_cast<int>(keep.size()), argv.data());
    return testing::internal::GetCapturedStderr();
}

// A -d with a following word that does not begin with a dash takes it as the level, even when it
// is no number: /etc/other is used up and the configuration path keeps its default. Before a dash
// word, -d adds one. So of three -d the first two raise the level to 2 and the last, with nothing
// after it, is reported.
TEST(CommandLine, DebugLevelForms)
{
    struct row {
        std::vector<std::string> words;
        int level;
        bool standalone;
        std::string err;
        std::string config;
    } rows[] = {
        {{"-d", "4"}, 4, true, "", "/etc/bootptab"},
        {{"-d4"}, 4, true, "", "/etc/bootptab"},
        {{"-d", "-s"}, 1, true, "", "/etc/bootptab"},
        {{"-d", "-i"}, 1, false, "", "/etc/bootptab"},
        {{"-d"}, 0, true, "corvane: invalid debug level\n", "/etc/bootptab"},
        {{"-d", "-d", "-d"}, 2, true, "corvane: invalid debug level\n", "/etc/bootptab"},
        {{"-d", "/etc/other"}, 0, true, "corvane: invalid debug level\n", "/etc/bootptab"},
        {{"-d-3"}, 0, true, "corvane: invalid debug level\n", "/etc/bootptab"},
        {{"-dx"}, 0, true, "corvane: invalid debug level\n", "/etc/bootptab"},
        {{"-d", "2", "tab"}, 2, true, "", "tab"},
    };
    for (auto &r : rows) {
        std::string err = parse(r.words);
        EXPECT_EQ(debug_level, r.level) << r.words[0] << " " << r.words.size();
        EXPECT_EQ(standalone_mode, r.standalone);
        EXPECT_EQ(err, r.err);
        EXPECT_STREQ(bootptab_path, r.config.c_str());
    }
}

TEST(CommandLine, UserForms)
{
    struct row {
        std::vector<std::string> words;
        const char *user;
        std::string err;
        std::string config;
    } rows[] = {
        {{"-u", "nobody", "tab"}, "nobody", "", "tab"},
        {{"-unobody"}, "nobody", "", "/etc/bootptab"},
    };
    for (auto &r : rows) {
        std::string err = parse(r.words);
        EXPECT_STREQ(run_as_user, r.user) << r.words.size();
        EXPECT_EQ(err, r.err);
        EXPECT_STREQ(bootptab_path, r.config.c_str());
    }
    // No name, or an empty one (an unset variable in a unit file), ends the
    // start as an unknown user does: the server never serves as the user it
    // was told to leave.
    for (std::vector<std::string> words :
         {std::vector<std::string>{"corvane", "-u"},
          std::vector<std::string>{"corvane", "-u", ""},
          std::vector<std::string>{"corvane", "-u", "", "tab"}}) {
        reset_options();
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // The anchors make the message the whole of the child's standard error, so a further
        // report would fail the test.
        EXPECT_EXIT(parse_arguments(static_cast<int>(words.size()), argv.data()),
                    testing::ExitedWithCode(1), "^corvane: -u needs a user name\n$")
            << words.size();
    }
}

TEST(CommandLine, DashDFollowedByDashWordRaisesByOne)
{
    // "-d -3": the next argument begins with '-', so it is not taken as a
    // value; it is then an option letter of its own ('3'), which is unknown.
    reset_options();
    std::vector<std::string> words = {"corvane", "-d", "-3"};
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    EXPECT_EXIT(parse_arguments(3, argv.data()), testing::ExitedWithCode(1),
                "unknown switch: -3");
}

TEST(CommandLine, TimeoutConsumesNextArgument)
{
    std::string err = parse({"-t", "5"});
    EXPECT_EQ(err, "");
    // Minutes on the command line, seconds in the timeval: 5 becomes 5 * 60 = 300.
    EXPECT_EQ(inactivity_timeout.tv_sec, 300);
    EXPECT_EQ(wait_limit, &inactivity_timeout);
    EXPECT_EQ(inactivity_minutes(), 5);

    err = parse({"-t0"});
    // Zero minutes gives a null pointer, where the 5 above gives a pointer to the timeval.
    EXPECT_EQ(wait_limit, nullptr);

    // The value is consumed even when it looks like an option.
    err = parse({"-t", "-i", "tab"});
    EXPECT_EQ(err, "corvane: invalid timeout specification\n");
    // Still true because -i was used up as the value of -t and so did not switch the mode.
    EXPECT_TRUE(standalone_mode);
    EXPECT_EQ(inactivity_minutes(), 15);
    EXPECT_STREQ(bootptab_path, "tab");

    err = parse({"-t"});
    EXPECT_EQ(err, "corvane: invalid timeout specification\n");
    err = parse({"-tfoo"});
    EXPECT_EQ(err, "corvane: invalid timeout specification\n");
}

// 4294967299 is 2^32 + 3 and 4294967297 is 2^32 + 1, so cut to 32 bits they would pass as 3 and 1;
// a refused value must leave the defaults. 2147483647, the largest 32-bit int, is still taken, and
// as minutes it comes to 128849018820 seconds, which needs a 64-bit tv_sec.
TEST(CommandLine, ValuesOutOfRangeAreInvalidNotWrapped)
{
    struct {
        std::vector<std::string> words;
        std::string err;
        int level;
        long minutes;
    } rows[] = {
        {{"-d", "4294967299"}, "corvane: invalid debug level\n", 0, 15},
        {{"-d", "99999999999999999999999"}, "corvane: invalid debug level\n", 0, 15},
        {{"-d", "2147483647"}, "", 2147483647, 15},
        {{"-t", "4294967297"}, "corvane: invalid timeout specification\n", 0, 15},
        {{"-t", "-1"}, "corvane: invalid timeout specification\n", 0, 15},
        {{"-t", "2147483647"}, "", 0, 2147483647},
    };
    for (auto &r : rows) {
        std::string err = parse(r.words);
        EXPECT_EQ(err, r.err) << r.words[1];
        EXPECT_EQ(debug_level, r.level) << r.words[1];
        EXPECT_EQ(inactivity_minutes(), r.minutes) << r.words[1];
    }
}

TEST(CommandLine, InactivityMinutesDefault)
{
    parse({});
    EXPECT_EQ(inactivity_minutes(), 15);
    parse({"-t", "90"});
    EXPECT_EQ(inactivity_minutes(), 90);
}

TEST(CommandLine, ChdirNeedsAbsolutePath)
{
    EXPECT_EQ(parse({"-c", "tmp"}), "corvane: invalid chdir specification\n");
    EXPECT_EQ(start_directory, nullptr);
    EXPECT_EQ(parse({"-c"}), "corvane: invalid chdir specification\n");
    EXPECT_EQ(parse({"-c/srv"}), "");
    EXPECT_STREQ(start_directory, "/srv");
    EXPECT_EQ(parse({"-c", "/tftp", "tab"}), "");
    EXPECT_STREQ(start_directory, "/tftp");
    EXPECT_STREQ(bootptab_path, "tab");
}

TEST(CommandLine, PositionalPaths)
{
    parse({"-i", "one", "two", "three"});
    EXPECT_FALSE(standalone_mode);
    EXPECT_STREQ(bootptab_path, "one");
    EXPECT_STREQ(dump_path, "two");

    // The first positional argument ends the options.
    parse({"one", "-i"});
    EXPECT_TRUE(standalone_mode);
    EXPECT_STREQ(bootptab_path, "one");
    EXPECT_STREQ(dump_path, "-i");

    // Only the second character selects the option.
    parse({"-ifoo", "-sbar"});
    // The -i comes first and would leave this false; the later -s sets it back, so the last of the
    // two wins.
    EXPECT_TRUE(standalone_mode);
}

TEST(CommandLine, UnknownSwitchPrintsUsage)
{
    reset_options();
    std::vector<std::string> words = {"in.corvane", "-d", "x", "-x"};
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    progname = "in.corvane";
    // The bad level is reported and parsing goes on, so both messages appear; the unknown switch
    // then ends the process. Brackets and parentheses are escaped because the text is a regular
    // expression.
    EXPECT_EXIT(parse_arguments(4, argv.data()), testing::ExitedWithCode(1),
                "in.corvane: invalid debug level\n"
                "in.corvane: unknown switch: -x\n"
                "usage:  corvane \\[-C path\\] \\[-d level\\] \\[-g group\\] \\[-H directory\\] \\[-i\\] "
                "\\[-m address:port\\] \\[-s\\] "
                "\\[-t timeout\\] \\[-u user\\] \\[configfile \\[dumpfile\\]\\]\n"
                "\t -C path\tcontrol socket at path \\(\"\" for none\\)\n"
                "\t -c n\tset current directory\n"
                "\t -d n\tset debug level\n"
                "\t -g group\tlet group use the control socket\n"
                "\t -H dir\tput host files into dir\n"
                "\t -i\tforce inetd mode \\(run as child of inetd\\)\n"
                "\t -m a:p\tserve metrics over HTTP on address:port\n"
                "\t -s\tforce standalone mode \\(run without inetd\\)\n"
                "\t -t n\tset inetd exit timeout to n minutes\n"
                "\t -u user\tswitch to user after binding\n$");
}

} // namespace
