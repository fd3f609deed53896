/*
 * Checks the text form of the host database from the smallest piece upward: the legend, single
 * entries, the generic option area, the walk over the name index, and finally dump files on disk.
 * The entry tests fill a built_entry by hand, print it into memory and compare the result with
 * literal text. The stream and file tests share the thread's database, the global progname and the
 * name index, so they create and empty the index before dumping. Golden tests load a
 * configuration, dump it, and load that dump again. The time line differs between runs and is
 * masked before dumps are compared with expected text.
 */
#include "corvane.h"
#include "dumptab.h"
#include "fixtures.h"
#include "hash.h"
#include "readfile.h"
#include "report.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Hand-built entries: values allocated here and freed with the test.
struct built_entry {
    // Backs the strings, address lists and byte blocks that the entry points to, so it must live
    // as long as the entry is in use.
    arena values;
    host_entry entry{};
    host_values own{};
    built_entry(const char *name)
    {
        entry.host_name = values.text(name);
        // Points into this same object. A copied built_entry would still refer to the values of
        // the one it was copied from, so the tests pass it by reference.
        entry.values = &own;
    }
};

// Runs the writer on a memory stream and returns what it wrote.
std::string in_memory(const std::function<void(std::FILE *)> &write)
{
    char *buffer = nullptr;
    std::size_t size = 0;
    std::FILE *stream = open_memstream(&buffer, &size);
    write(stream);
    // open_memstream settles the buffer pointer and size only on a flush or close, so the close
    // must come before the text is copied. The buffer then belongs to the caller and is freed
    // below.
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

std::string dumped(const host_entry *entry)
{
    return in_memory([entry](std::FILE *s) { dump_entry(s, entry); });
}

// A backslash and newline continue the record on the next line, and the tab and colon open the
// field there. An entry with two such fields therefore spans three lines.
const std::string F = "\\\n\t:";  // how every field begins

TEST(DumpLegend, IsExactly894OctetsIn34Lines)
{
    std::string legend = dump_legend;
    EXPECT_EQ(legend.size(), 894u);
    EXPECT_EQ(std::count(legend.begin(), legend.end(), '\n'), 34);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(legend.rfind("#\n# Legend:\t(see bootptab.5)\n", 0), 0u);
    EXPECT_TRUE(legend.ends_with("#\tTn -- generic option tag n\n\n"));
}

TEST(DumpLegend, NamesEverySymbolOfTheFieldTable)
{
    const std::string legend = dump_legend;
    for (const host_field &row : host_fields) {
        // Only two-character symbols are looked up in the legend's "#\txx -- " form; rows with a
        // symbol of another length are passed over.
        if (std::strlen(row.symbol) != 2)
            continue;
        EXPECT_NE(legend.find("#\t" + std::string(row.symbol) + " -- "), std::string::npos)
            << row.symbol;
    }
}

struct entry_case {
    const char *what;
    // Sets values and flags on a fresh entry named x. A value shows in the dump only when its flag
    // is set too, which several cases below rely on.
    std::function<void(built_entry &)> fill;
    std::string expected;
};

TEST(DumpEntry, EachFieldInAFormThatReadsBackTheSame)
{
    const std::uint8_t ether[6] = {0x08, 0x00, 0x20, 0x01, 0x59, 0xC3};
    // Copies all six octets whatever the type, so the expected text shows how many the dump picks
    // for that type: six for type 1, one for type 2, none for type 0.
    auto with_hw = [&](built_entry &b, std::uint8_t type, host_flags flags) {
        b.entry.hw_type = type;
        std::memcpy(b.entry.hw_addr, ether, 6);
        b.entry.flags |= flags;
    };
    auto magic = [](built_entry &b, std::initializer_list<std::uint8_t> m) {
        std::copy(m.begin(), m.end(), b.entry.values->vendor_magic);
        b.entry.flags |= F_vendor_magic;
    };
    const std::vector<entry_case> cases = {
        {"name only", [](built_entry &) {}, "x:"},
        {"ht and ha share a line",
         [&](built_entry &b) { with_hw(b, 1, F_hw_type | F_hw_addr); },
         "x:" + F + "ht=1:ha=08.00.20.01.59.C3:"},
        {"ha follows its type's length", [&](built_entry &b) { with_hw(b, 2, F_hw_type | F_hw_addr); },
         "x:" + F + "ht=2:ha=08:"},
        {"ha whose text reads as a host name keeps a 0x prefix",
         [&](built_entry &b) {
             with_hw(b, 1, F_hw_type | F_hw_addr);
             // Must follow with_hw, which would otherwise overwrite it. The text AB.AB... starts
             // with a letter and gets the prefix, while 08.00... above starts with a digit and
             // goes without.
             std::memset(b.entry.hw_addr, 0xAB, 6);
         },
         "x:" + F + "ht=1:ha=0xAB.AB.AB.AB.AB.AB:"},
        {"ht without ha", [&](built_entry &b) { with_hw(b, 6, F_hw_type); }, "x:" + F + "ht=6:"},
        {"ha without ht writes neither", [&](built_entry &b) { with_hw(b, 1, F_hw_addr); }, "x:"},
        {"ha under a type without addresses",
         [&](built_entry &b) { with_hw(b, 0, F_hw_type | F_hw_addr); }, "x:" + F + "ht=0:ha=:"},
        {"hn needs both flags", [](built_entry &b) { b.entry.flags |= F_hn_set; }, "x:"},
        {"hn", [](built_entry &b) { b.entry.flags |= F_hn_set | F_hn_send; }, "x:" + F + "hn:"},
        {"bs auto", [](built_entry &b) { b.entry.flags |= F_boot_size | F_boot_size_auto; },
         "x:" + F + "bs=auto:"},
        {"bs number",
         [](built_entry &b) {
             b.entry.values->boot_size = 12;
             b.entry.flags |= F_boot_size;
         },
         "x:" + F + "bs=12:"},
        {"bs past 2^31 reads back as written",
         [](built_entry &b) {
             // The field is a signed 32-bit number, so 3000000000 is stored as 3000000000 -
             // 4294967296 = -1294967296. The dump has to print it as unsigned to get the written
             // number back.
             b.entry.values->boot_size = static_cast<std::int32_t>(3000000000u);
             b.entry.flags |= F_boot_size;
         },
         "x:" + F + "bs=3000000000:"},
        {"bs auto flag alone is no size", [](built_entry &b) { b.entry.flags |= F_boot_size_auto; },
         "x:"},
        {"vm rfc1048", [&](built_entry &b) { magic(b, {99, 130, 83, 99}); }, "x:" + F + "vm=rfc1048:"},
        {"vm zor", [&](built_entry &b) { magic(b, {'Z', 'O', 'R', 0}); }, "x:" + F + "vm=zor:"},
        {"vm other", [&](built_entry &b) { magic(b, {1, 2, 3, 254}); }, "x:" + F + "vm=1.2.3.254:"},
        {"to negative",
         [](built_entry &b) {
             // Unlike the boot size, this value keeps its sign in the dump.
             b.entry.values->time_offset = -18000;
             b.entry.flags |= F_time_offset;
         },
         "x:" + F + "to=-18000:"},
        {"sm before sw",
         [](built_entry &b) {
             // The swap server is set first on purpose: the expected text has sm before sw, so the
             // order comes from the dump and not from the assignments.
             b.entry.values->swap_server = inet_addr("10.0.0.9");
             b.entry.values->subnet_mask = inet_addr("255.255.255.0");
             b.entry.flags |= F_swap_server | F_subnet_mask;
         },
         "x:" + F + "sm=255.255.255.0:" + F + "sw=10.0.0.9:"},
        {"address list",
         [](built_entry &b) {
             b.entry.values->gateway = b.values.list({"10.0.0.1", "10.0.0.2", "192.168.1.254"});
             b.entry.flags |= F_gateway;
         },
         "x:" + F + "gw=10.0.0.1, 10.0.0.2, 192.168.1.254:"},
        {"ordinary strings as they are",
         [](built_entry &b) {
             // A leading or inner space needs no quotes in a field value, and an empty string
             // still writes its symbol, giving "dn=:".
             b.entry.values->bootfile = b.values.text(" boot/vm unix");
             b.entry.values->domain_name = b.values.text("");
             b.entry.flags |= F_bootfile | F_domain_name;
         },
         "x:" + F + "bf= boot/vm unix:" + F + "dn=:"},
        {"strings the reader would split are quoted",
         [](built_entry &b) {
             b.entry.values->bootfile = b.values.text("a:b");
             // The stored text is q, a quote, b, a backslash, s, a newline and l. Escaping is
             // applied twice: the quote becomes three backslashes and a quote, the single
             // backslash becomes four, and the newline stays as it is inside the quotes.
             b.entry.values->root_path = b.values.text("q\"b\\s\nl");
             b.entry.flags |= F_bootfile | F_root_path;
         },
         "x:" + F + "bf=\"a:b\":" + F + "rp=\"q\\\\\\\"b\\\\\\\\s\nl\":"},
    };
    for (const auto &c : cases) {
        // A new entry for each case keeps flags and values of one case out of the next.
        built_entry b("x");
        c.fill(b);
        EXPECT_EQ(dumped(&b.entry), c.expected) << c.what;
    }

    // A null entry writes nothing at all. Names that start with # or a space are quoted, and an
    // entry without a name is written as "?".
    EXPECT_EQ(dumped(nullptr), "");
    built_entry comment("#x"), blank(" y");
    EXPECT_EQ(dumped(&comment.entry), "\"#x\":");
    EXPECT_EQ(dumped(&blank.entry), "\" y\":");
    host_values none{};
    host_entry nameless{};
    nameless.values = &none;
    EXPECT_EQ(dumped(&nameless), "?:");
}

// The data is a run of tag, length and value octets, where 0 is a pad to skip and 255 ends the
// run. In {1, 1, 0xab, 2, 2, 0, 1}, tag 1 takes one octet and tag 2 takes two. A length that runs
// past the data, as in {128, 3, 1}, or a tag with no length after it, gives the junk mark.
TEST(DumpGeneric, PadEndLengthAndJunk)
{
    // Carries no continuation in front, so it lands on the same line as the last good option.
    // Options read before the damage are kept.
    const std::string junk = " #junk in generic! :";
    const struct {
        std::initializer_list<std::uint8_t> data;
        std::string expected;
    } cases[] = {
        {{128, 2, 1, 255}, F + "T128=01.FF:"},
        {{0, 128, 2, 1, 255}, F + "T128=01.FF:"},
        {{255, 128, 2, 1, 255}, ""},
        {{1, 1, 0xab, 2, 2, 0, 1}, F + "T1=AB:" + F + "T2=00.01:"},
        {{5, 0}, F + "T5=:"},
        {{128, 3, 1}, junk},
        {{1, 1, 7, 128}, F + "T1=07:" + junk},
        // A stored tag 0 reads as pad, and its length octet as the next tag.
        {{0, 3, 1, 2, 3}, F + "T3=02:" + junk},
    };
    for (const auto &c : cases) {
        built_entry b("x");
        b.entry.values->generic = b.values.bindata(c.data);
        b.entry.flags |= F_generic;
        EXPECT_EQ(dumped(&b.entry), "x:" + c.expected);
    }
}

// The dump walks name_index; the walk tests fill it by hand.
void ensure_indexes()
{
    // Builds the indexes only once per thread database; later calls leave the existing tables in
    // place.
    if (!thread_database().table.name_index)
        make_indexes();
}

void empty_name_index()
{
    // The callback does nothing because the entries the walk test inserts are members of objects
    // on its stack and must not be freed through the index.
    hash_Clear(thread_database().table.name_index, [](void *) {});
}

// Masks the one line that changes from dump to dump: a ctime text of 24
// characters after the fixed words.
std::string without_time_line(std::string text)
{
    // The leading newline ties the match to the start of a line.
    const std::string words = "\n# Dump taken ";
    std::size_t at = text.find(words);
    if (at == std::string::npos)
        return text;
    std::size_t start = at + words.size();
    std::size_t end = text.find('\n', start);
    // Only a text of exactly 24 characters is masked. A time of another length, or a line with no
    // end, stays as it is and makes the comparison with header() fail.
    if (end == start + 24)
        text.replace(start, 24, "TIME");
    return text;
}

std::string header(const char *path)
{
    // The program name is fixed text here, so each test that compares against it first sets
    // progname to the same name.
    return std::string("\n# in.corvane 2.3.5\n# ") + path +
           ": dump of bootp server database.\n# Dump taken TIME\n" + dump_legend;
}

TEST(DumpStream, EmptyDatabaseIsHeaderAndLegend)
{
    ensure_indexes();
    empty_name_index();
    progname = "in.corvane";
    // Starts at a value the dump would not return for an empty database, so a result of 0 must
    // come from the call.
    int count = -1;
    std::string text = in_memory([&](std::FILE *s) { count = write_dump_stream(s, "/d/x"); });
    EXPECT_EQ(count, 0);
    EXPECT_EQ(without_time_line(text), header("/d/x"));
    // Masking must have changed something; equal texts would mean that no time line of the
    // expected shape was found.
    EXPECT_NE(text, without_time_line(text)) << "time line missing or malformed";
}

TEST(DumpStream, WalksBucketsInOrderNewestFirst)
{
    ensure_indexes();
    empty_name_index();
    progname = "in.corvane";
    // "a" and "xr" share bucket 97; "b" is in bucket 98.
    built_entry a("a"), b("b"), xr("xr");
    // Inserted as b, a, xr but expected as xr, a, b: bucket 97 comes before 98, and within 97 the
    // later insert comes first.
    for (built_entry *e : {&b, &a, &xr}) {
        const char *name = e->entry.host_name->text;
        ASSERT_EQ(hash_Insert(thread_database().table.name_index, hash_Code(name, std::strlen(name)), cmp_never, name,
                              &e->entry),
                  0);
    }
    int count = 0;
    std::string text = in_memory([&](std::FILE *s) { count = write_dump_stream(s, "p"); });
    // The index holds pointers to the three local entries, so it is emptied before they go out of
    // scope.
    empty_name_index();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(without_time_line(text), header("p") + "xr:\na:\nb:\n");
}

// Golden files: a configuration is loaded and dumped, the text compared with
// a checked-in copy (time line masked), and the dump itself loaded again must
// give the same records: inherited values are written out, templates are not.
// Only the same records, not the same text: a reload stores the records of
// one bucket in the order the dump wrote them, so they come out reversed.
struct loaded {
    // Already has its time line masked, so two dumps taken at different moments can be compared.
    std::string dump;
    // What loading printed on standard error; empty when the configuration was read without
    // complaint.
    std::string reports;
    int entries;
};

// The records after header and legend, each with its continuation lines.
std::vector<std::string> sorted_records(const std::string &dump)
{
    std::vector<std::string> records;
    std::string record, line;
    // The path must be the one load_and_dump passes, since the header's length depends on it. The
    // minimum keeps substr from throwing when the dump is shorter than the header; the result is
    // then an empty list.
    std::istringstream lines(dump.substr(std::min(dump.size(), header("/tmp/corvane.dump").size())));
    while (std::getline(lines, line)) {
        record += line + "\n";
        // A trailing backslash means the record goes on, so "x:\" followed by a line with ":hn:"
        // is collected as one record of two lines.
        if (!line.ends_with('\\')) {
            records.push_back(record);
            record.clear();
        }
    }
    std::sort(records.begin(), records.end());
    return records;
}

loaded load_and_dump(std::FILE *stream)
{
    // Static so that the lambda can use it without a capture, as capture_stderr is also handed a
    // separate context argument. It is assigned on its own line because a static initializer would
    // run only on the first call.
    static std::FILE *source;
    source = stream;
    loaded result;
    clear_database();
    result.reports = capture_stderr([](void *) { load_entries(source); }, nullptr);
    // Read before the database is cleared again below.
    result.entries = thread_database().table.entries_read;
    result.dump = without_time_line(
        in_memory([](std::FILE *s) { write_dump_stream(s, "/tmp/corvane.dump"); }));
    clear_database();
    return result;
}

TEST(DumpGolden, MatchesCheckedInTextAndReadsBackTheSame)
{
    ensure_indexes();
    empty_name_index();
    progname = "in.corvane";
    log_report_stderr(1);
    const struct {
        std::string config, golden;
    } files[] = {
        {CORVANE_SOURCE_DIR "/examples/bootptab", CORVANE_TEST_DATA "/dump/examples.dump"},
        {CORVANE_TEST_DATA "/dump/every_symbol.bootptab",
         CORVANE_TEST_DATA "/dump/every_symbol.dump"},
    };
    for (const auto &f : files) {
        std::FILE *config = std::fopen(f.config.c_str(), "r");
        ASSERT_NE(config, nullptr) << f.config;
        loaded first = load_and_dump(config);
        std::fclose(config);
        EXPECT_EQ(first.reports, "") << f.config;

        // Any value of this variable, even an empty one, overwrites the golden files with the
        // current output. The comparison below then passes by construction, so such a run proves
        // nothing about the text itself.
        if (std::getenv("CORVANE_UPDATE_GOLDEN"))
            std::ofstream(f.golden, std::ios::binary) << first.dump;
        std::ifstream golden(f.golden, std::ios::binary);
        std::stringstream expected;
        expected << golden.rdbuf();
        EXPECT_EQ(first.dump, expected.str()) << f.golden;

        const std::size_t legend_end = header("/tmp/corvane.dump").size();
        // Reads directly from the first dump's buffer, which therefore must not change until the
        // stream is closed.
        std::FILE *again = fmemopen(first.dump.data(), first.dump.size(), "r");
        loaded second = load_and_dump(again);
        std::fclose(again);
        EXPECT_EQ(second.reports, "") << f.config;
        EXPECT_EQ(second.dump.substr(0, legend_end), first.dump.substr(0, legend_end));
        EXPECT_EQ(sorted_records(second.dump), sorted_records(first.dump)) << f.config;
        // Ties the text to the number of entries loaded, so an entry missing from both dumps is
        // still noticed.
        EXPECT_EQ(sorted_records(first.dump).size(), static_cast<std::size_t>(first.entries));
    }
}

// write_dump on real paths, some of them planted by a hostile local user.
class DumpFile : public testing::Test {
protected:
    seam_hooks hooks;
    fs::path dir;
    void SetUp() override
    {
        ensure_indexes();
        empty_name_index();
        progname = "in.corvane";
        log_report_stderr(1);
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/corvane-dump-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        observe_system_log();
    }
    void TearDown() override
    {
        // Puts the real logger back so that later tests do not go on recording.
        system_log_hook = platform_system_log;
        fs::remove_all(dir);
    }
    static std::string read(const fs::path &path)
    {
        // A file that cannot be opened reads as an empty string, not as an error.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const fs::path &path, const std::string &text)
    {
        // The temporary stream is closed at the end of the statement, so the text is on file when
        // this returns.
        std::ofstream(path, std::ios::binary) << text;
    }
    // Runs write_dump and returns what it reported on standard error.
    static std::string dump_to(const fs::path &path)
    {
        // Keeps the path reachable from a lambda without captures, and is assigned anew on every
        // call.
        static std::string target;
        target = path.string();
        return capture_stderr([](void *) { write_dump(target.c_str()); }, nullptr);
    }
    bool logged_error(const std::string &text) const
    {
        // Both the priority and the whole text have to match; a line that merely contains the text
        // does not count.
        return std::any_of(logged_lines.begin(), logged_lines.end(), [&](const logged_line &l) {
            return l.priority == LOG_ERR && l.text == text;
        });
    }
};

TEST_F(DumpFile, ReplacesALongerFileAndReports)
{
    fs::path path = dir / "corvane.dump";
    // 5000 octets are more than header and legend together, so any old tail left behind would show
    // up in the comparison.
    write(path, std::string(5000, 'z'));
    std::string report = dump_to(path);
    EXPECT_EQ(without_time_line(read(path)), header(path.c_str()));
    EXPECT_EQ(report, "in.corvane: info(6):   dumped 0 entries to \"" + path.string() + "\".\n");
    // Success is reported on standard error only, not to the system log.
    EXPECT_TRUE(logged_lines.empty());

}

TEST_F(DumpFile, IsNoMoreOpenThanTheConfigurationFile)
{
    fs::path config = dir / "bootptab";
    write(config, "");
    // The global is pointed at strings local to this test and has to be restored before they are
    // destroyed.
    const char *saved_path = bootptab_path;
    const std::string config_path = config.string();
    const std::string absent_path = (dir / "absent").string();
    bootptab_path = config_path.c_str();
    // The expected mode is the configuration's mode without execute bits and without the mask:
    // 0755 gives 0644, 0666 under mask 022 gives 0644, and 0644 under 077 gives 0600. Without a
    // configuration file it is 0600. That row comes last because it redirects bootptab_path and no
    // later row would set it back.
    const struct {
        int config_mode;  // -1: no configuration file
        mode_t mask;
        int dump_mode;
    } rows[] = {
        {0644, 0, 0644}, {0600, 0, 0600}, {0640, 0, 0640}, {0755, 0, 0644},
        {0666, 022, 0644}, {0644, 077, 0600}, {-1, 0, 0600},
    };
    int n = 0;
    for (const auto &r : rows) {
        if (r.config_mode < 0)
            bootptab_path = absent_path.c_str();
        else
            ASSERT_EQ(chmod(config.c_str(), static_cast<mode_t>(r.config_mode)), 0);
        // A new name each time, so the mode comes from creating the file and not from one left by
        // an earlier row.
        fs::path fresh = dir / ("fresh" + std::to_string(n++));
        mode_t old_mask = umask(r.mask);
        dump_to(fresh);
        // The mask belongs to the whole process, so it is restored at once.
        umask(old_mask);
        struct stat status;
        ASSERT_EQ(stat(fresh.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(r.dump_mode))
            << std::oct << r.config_mode << " " << r.mask;
    }
    bootptab_path = saved_path;
}

TEST_F(DumpFile, RefusesPlantedPathsAndGoesOn)
{
    fs::path target = dir / "precious";
    const struct {
        // Two of these labels are compared as strings in the loop below, so rewording them changes
        // what the test does.
        const char *what;
        std::function<void(const fs::path &)> plant;
        const char *reason;
    } cases[] = {
        {"symbolic link to a file",
         [&](const fs::path &p) { fs::create_symlink(target, p); }, "is a symbolic link"},
        {"dangling symbolic link",
         [&](const fs::path &p) { fs::create_symlink(dir / "absent", p); }, "is a symbolic link"},
        {"hard link", [&](const fs::path &p) { fs::create_hard_link(target, p); },
         "has more than one link"},
        {"directory", [](const fs::path &p) { fs::create_directory(p); }, "Is a directory"},
        {"FIFO without a reader", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"another user's file",
         [](const fs::path &p) {
             write(p, "theirs\n");
             // Giving a file away needs root privilege on Linux, so this case fails for an
             // ordinary user. A group of -1 leaves the group unchanged.
             ASSERT_EQ(chown(p.c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0);
         },
         "belongs to another user"},
        {"missing directory", [](const fs::path &) {}, "No such file or directory"},
    };
    int n = 0;
    for (const auto &c : cases) {
        write(target, "precious\n");
        fs::path path = dir / (std::string("d") + std::to_string(n++));
        if (std::string(c.what) == "missing directory")
            path = dir / "absent-dir" / "corvane.dump";
        c.plant(path);
        // Each case must find its own error in the log, not one left by the case before.
        logged_lines.clear();
        std::string expected =
            "error opening \"" + path.string() + "\": " + c.reason;
        std::string report = dump_to(path);
        EXPECT_EQ(report, "in.corvane: error(3):  " + expected + "\n") << c.what;
        EXPECT_TRUE(logged_error(expected)) << c.what;
        EXPECT_EQ(read(target), "precious\n") << c.what;
        // Creating this file would mean the dangling link had been followed.
        EXPECT_FALSE(fs::exists(dir / "absent")) << c.what;
        if (std::string(c.what) == "another user's file") {
            EXPECT_EQ(read(path), "theirs\n");
        }
    }
    // Nothing but the planted paths and the target is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 7);
}

TEST_F(DumpFile, ReplacesTheFileWholeSoAReaderNeverSeesHalfADump)
{
    fs::path path = dir / "corvane.dump";
    write(path, "old dump\n");
    // A reader that has the previous dump open goes on reading all of it.
    std::ifstream reader(path, std::ios::binary);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    dump_to(path);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The open reader keeps the old inode in use, so its number cannot be given to the new file
    // and a difference proves a replacement, not a rewrite in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    std::stringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), "old dump\n");
    EXPECT_EQ(without_time_line(read(path)), header(path.c_str()));
    // Only the dump itself remains, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(DumpFile, FullDiskIsNotReportedAsDone)
{
    fs::path path = dir / "corvane.dump";
    // The size limit and the ignored signal apply to the child alone, so the rest of the test run
    // can still write files.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writes past 100 octets fail with EFBIG instead of a signal.
        std::signal(SIGXFSZ, SIG_IGN);
        // The header and legend alone exceed 100 octets, so even a dump with no entries hits the
        // limit.
        rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string report = dump_to(path);
        bool reported = logged_error("error writing \"" + path.string() + "\": File too large");
        bool claimed = report.find("dumped") != std::string::npos;
        // _exit skips destructors and exit handlers, so the child does not remove the shared
        // directory or print test results of its own. Status 0 needs both the logged error and no
        // claim of success.
        _exit(reported && !claimed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
