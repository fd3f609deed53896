// What the reader tells the configuration checker about values it takes
// otherwise than they were written; the values themselves stay as the daemon
// reads them.
#include "dumptab.h"
#include "fixtures.h"
#include "hash.h"
#include "readfile.h"
#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

struct seen_warning {
    int line;
    std::string symbol, value, text;
};
std::vector<seen_warning> seen;
std::vector<std::string> other_reports;
// Every report of the load, of each kind, in order.
struct told_report {
    report_kind kind;
    std::string text;
};
std::vector<told_report> told_reports;

void record(int, report_kind kind, const char *text)
{
    told_reports.push_back({kind, text});
    if (kind != report_kind::warning) {
        other_reports.emplace_back(text);
        return;
    }
    reading_position at = reading_now();
    seen.push_back({at.line, at.symbol, at.value, text});
}

// The database as the dump writes it, entry by entry.
std::string dumped_database()
{
    std::string all;
    for (void *m = hash_Begin(thread_database().table.name_index); m; m = hash_Advance(thread_database().table.name_index)) {
        char *buffer = nullptr;
        std::size_t size = 0;
        std::FILE *stream = open_memstream(&buffer, &size);
        dump_entry(stream, static_cast<const host_entry *>(m));
        std::fclose(stream);
        all.append(buffer, size).push_back('\n');
        std::free(buffer);
    }
    return all;
}

// Loads text with the warnings on and returns the entries as dumped.
std::string load_warning(const std::string &text, bool warnings)
{
    seen.clear();
    other_reports.clear();
    told_reports.clear();
    reader_warnings = warnings;
    report_hook = record;
    load(text);
    report_hook = nullptr;
    reader_warnings = false;
    return dumped_database();
}

struct expected_warning {
    int line;
    const char *symbol, *value, *text;
};

struct warning_case {
    const char *config;
    std::vector<expected_warning> warnings;
    bool daemon_reports = false;  // a report of its own, made whatever the switch
};

TEST(ReaderWarnings, EachSilentChangeIsToldWithItsLineSymbolAndValue)
{
    const warning_case cases[] = {
        // Cut, for any address but the entry's own (ip=, refused so).
        {".h:sa=300.1.1.1:\n",
         {{1, "sa", "44.1.1.1", "\"300.1.1.1\" is read as 44.1.1.1: a part too large"}}},
        {".h:sa=192.168.50.311:\n", {{1, "sa", "192.168.50.55", "a part too large"}}},
        {".h:sa=10.1.70000:\n", {{1, "sa", "10.1.17.112", "a part too large"}}},
        {".h:sa=4294967297:\n", {{1, "sa", "0.0.0.1", "a part too large"}}},
        {".h:sm=255.255.255.300:\n", {{1, "sm", "255.255.255.44", "a part too large"}}},
        {".h:ip=10.1:\n", {{1, "ip", "10.0.0.1", "two parts, not a dotted quad"}}},
        {".h:ip=010.1.1.1:\n", {{1, "ip", "8.1.1.1", "leading 0 is octal"}}},
        {".h:ip=0x0a.1.1.1:\n", {{1, "ip", "10.1.1.1", "with 0x hex"}}},
        {".h:ip=192.168.5O.10:\n",
         {{1, "ip", "192.168.0.5", "three parts"},
          {1, "ip", "192.168.0.5", "\"O.10\" after the value is ignored"}}},
        {".h:ip=1.2.3.4 x:\n", {{1, "ip", "1.2.3.4", "\"x\" after the value"}}},
        {".h:ds=1.2.3.4;5.6.7.8:\n", {{1, "ds", "", "\";5.6.7.8\" after the value"}}},
        {".h:bs=12x:\n", {{1, "bs", "12", "\"x\" after the value"}}},
        {".h:bs=autox:\n", {{1, "bs", "", "\"x\" after the value"}}},
        {".h:bs=4294967308:\n", {{1, "bs", "12", "cut to 32 bits"}}},
        {".h:to=-3600x:\n", {{1, "to", "-3600", "\"x\" after the value"}}},
        {".h:to=99999999999:\n", {{1, "to", "1215752191", "cut to 32 bits"}}},
        {".h:to=automatic:\n", {{1, "to", "auto", "\"automatic\" is taken as auto"}}},
        {".h:vm=rfc1049:\n", {{1, "vm", "rfc1048", "\"rfc1049\" is taken as rfc1048"}}},
        {".h:vm=zorro:\n", {{1, "vm", "zor", "taken as zor"}}},
        {".h:vm=autos:\n", {{1, "vm", "auto", "\"autos\" is taken as auto"}}},
        {".h:vm=99.130.83:\n", {{1, "vm", "99.130.0.83", "three parts"}}},
        {".h:ht=etheret:\n", {{1, "ht", "0", "\"etheret\" is no hardware type name"}}},
        {".h:ht=1x:\n", {{1, "ht", "1", "\"x\" after the value"}}},
        {".h:ha=0800200159C3FF:\n",
         {{1, "ha", "08.00.20.01.59.C3", "\"FF\" after the 6 octets of the address (Ethernet)"}}},
        {".h:hn@on:\n", {{1, "hn", "", "\"on\" after the value"}}},
        {".t:bf=x:\n.h:tc=.none:\n", {{2, "tc", "", "can't find tc=\".none\""}}, true},
        // The symbol's own line, past continuations, blank and comment lines.
        {"# first\n\n.h:\\\n\t:bf=x:\\\n# inside\n\n\t:ip=1.2.3:\n",
         {{7, "ip", "1.2.0.3", "three parts"}}},
        {".a:bf=x:\n.h:\\\n\t:bs=auto:\\\n\t:bs=7up:\n", {{4, "bs", "7", "\"up\""}}},
        // Written as the reader wants them: nothing to say.
        {".t:bf=x:\n"
         ".h:ip=10.0.0.1:sm=255.255.255.0:bs=auto:bs=12:to=auto:to=-3600:vm=rfc1048:"
         "vm=zor:vm=auto:vm=1.2.3.4:ht=ethernet:ht=1:ha=0800200159C3:ht=6:ha=08.00.20.01.59.c3:"
         "ds=1.2.3.4, 5.6.7.8:hn:hn@:bs:ip@:T128=01.02:T129=\"x\":tc=.t:\n",
         {}},
    };
    // An entry cut at the buffer's end: told at the line where it is cut.
    // The first line keeps 11 characters, every further one 9, so the
    // 2047th character kept stands on line 228.
    std::string long_entry = ".g:bf=xxxx:";
    for (int i = 0; i < 300; i++)
        long_entry += "\\\n\t:bf=xxxx:";
    const warning_case cut = {nullptr, {{228, "", "", "entry too long at line 1"}}, true};
    std::vector<std::pair<std::string, const warning_case *>> all;
    for (const warning_case &c : cases)
        all.emplace_back(c.config, &c);
    all.emplace_back(long_entry + "\n", &cut);
    for (const auto &[config, row] : all) {
        const warning_case &c = *row;
        SCOPED_TRACE(config.substr(0, 60));
        const std::string quiet = load_warning(config, false);
        EXPECT_EQ(seen.size(), c.daemon_reports ? c.warnings.size() : 0u);
        const std::string told = load_warning(config, true);
        // The warnings change nothing of what is loaded.
        EXPECT_EQ(told, quiet);
        ASSERT_EQ(seen.size(), c.warnings.size()) << (seen.empty() ? "" : seen[0].text);
        for (std::size_t i = 0; i < seen.size(); i++) {
            const expected_warning &w = c.warnings[i];
            EXPECT_EQ(seen[i].line, w.line) << seen[i].text;
            EXPECT_EQ(seen[i].symbol, w.symbol) << seen[i].text;
            EXPECT_EQ(seen[i].value, w.value) << seen[i].text;
            EXPECT_NE(seen[i].text.find(w.text), std::string::npos) << seen[i].text;
        }
    }
    clear_database();
}

TEST(ReaderWarnings, TheDaemonReadsTheSameWithoutThem)
{
    // Every golden fixture loads to the same database whether or not the
    // reader tells of what it changes.
    for (const std::string name : {CORVANE_TEST_DATA "/dump/every_symbol.bootptab",
                                   CORVANE_SOURCE_DIR "/examples/bootptab",
                                   CORVANE_SOURCE_DIR "/fuzz/bootptab"}) {
        std::FILE *f = std::fopen(name.c_str(), "r");
        ASSERT_NE(f, nullptr) << name;
        std::string text;
        for (int c; (c = std::fgetc(f)) != EOF;)
            text.push_back(static_cast<char>(c));
        std::fclose(f);
        EXPECT_EQ(load_warning(text, true), load_warning(text, false)) << name;
    }
    clear_database();
}

// The checker's reader tells every bad symbol of an entry and a hint at the
// usual slips; the daemon's stops at the first and refuses the same entries.
TEST(ReaderWarnings, EveryBadSymbolOfAnEntryAndAHintAtUsualSlips)
{
    using k = report_kind;
    const struct {
        const char *config;
        std::vector<told_report> checker;  // the daemon's: the first refusal alone
    } cases[] = {
        {"h:ha=08:00:20:01:59:C3:ip=10.0.0.1:\n",
         {{k::refusal, "symbol \"ha\": bad hardware address"},
          {k::hint, "write the address as 08.00.20.01.59.C3 or without separators"}}},
        {"h:mac=0800200159C3:ipx=1:zz=2:ip=10.0.0.1:\n",
         {{k::refusal, "symbol \"ma\": bad syntax"},
          {k::hint, "\"mac\" is no symbol: did you mean \"ha\"?"},
          {k::refusal, "symbol \"ip\": bad syntax"},
          {k::hint, "did you mean \"ip\"?"},
          {k::refusal, "symbol \"zz\": unknown symbol"}}},
        {"h:netmask=255.0.0.0:pi=10.0.0.1:\n",
         {{k::refusal, "symbol \"ne\""}, {k::hint, "did you mean \"sm\"?"},
          {k::refusal, "symbol \"pi\": unknown symbol"}, {k::hint, "did you mean \"ip\"?"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        for (bool checker : {false, true}) {
            EXPECT_EQ(load_warning(c.config, checker), "");
            const std::size_t expected = checker ? c.checker.size() : 1;
            ASSERT_EQ(told_reports.size(), expected);
            for (std::size_t i = 0; i < expected; i++) {
                EXPECT_EQ(told_reports[i].kind, c.checker[i].kind) << told_reports[i].text;
                EXPECT_NE(told_reports[i].text.find(c.checker[i].text), std::string::npos)
                    << told_reports[i].text;
            }
        }
    }
    clear_database();
}

// A line meant to go on the entry before it becomes an entry of its own.
TEST(ReaderWarnings, ALineThatStartsWithASymbolIsToldWithAHint)
{
    for (const char *config : {"h:ha=0800200159C3:ip=10.0.0.1:\n\t:bf=x:\n",
                               "h:ha=0800200159C3:ip=10.0.0.1:\nbf=x:hd=/b:\n"}) {
        SCOPED_TRACE(config);
        load_warning(config, true);
        ASSERT_EQ(told_reports.size(), 2u);
        EXPECT_EQ(told_reports[0].kind, report_kind::warning);
        EXPECT_NE(told_reports[0].text.find("the line starts with a symbol"), std::string::npos);
        EXPECT_EQ(told_reports[1].kind, report_kind::hint);
        EXPECT_NE(told_reports[1].text.find("backslash missing"), std::string::npos);
    }
    clear_database();
}

TEST(ReaderWarnings, SymbolMeant)
{
    const std::pair<const char *, const char *> cases[] = {
        {"mac", "ha"}, {"MAC", "ha"}, {"gateway", "gw"}, {"ipp", "ip"}, {"pi", "ip"},
        {"ha", nullptr}, {"hx", nullptr}, {"xyz", nullptr}, {"", nullptr},
    };
    for (const auto &[word, meant] : cases) {
        const char *got = symbol_meant(word);
        EXPECT_STREQ(got ? got : "(none)", meant ? meant : "(none)") << word;
    }
}

} // namespace
