// The host directory read one file at a time: after every change the table
// must be the one a whole reload of the same files gives.

#include "control.h"
#include "decline.h"
#include "fixtures.h"
#include "hash.h"
#include "hostdir.h"
#include "load_figures.h"
#include "readfile.h"
#include "settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <poll.h>
#include <cap-ng.h>
#include <linux/capability.h>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the main file and the host directory again and gives back the reports written meanwhile.
// Googletest allows one stderr capture at a time, so this can not be called while another capture
// is open.
std::string reload(int force)
{
    testing::internal::CaptureStderr();
    reload_database(force);
    return testing::internal::GetCapturedStderr();
}

// A key that finds nothing becomes "-", so a missing entry is compared as text like any other
// answer instead of being followed as a null pointer.
std::string where(const host_entry *entry)
{
    if (!entry)
        return "-";
    return std::string(entry_file(entry)) + ":" + std::to_string(entry->line);
}

// Every stored entry with what it answers, and the entry each of their keys
// finds, in an order of their own.
std::string snapshot()
{
    std::vector<std::string> rows;
    std::vector<host_entry *> entries;
    // The name index is walked because it holds every stored entry, while an entry without an
    // address or a hardware address is missing from the others.
    hash_table *names = thread_database().table.name_index;
    // The walk ends before the first lookup is made: hash_Advance gets only the table, so its
    // position is not held here.
    for (void *m = hash_Begin(names); m; m = hash_Advance(names))
        entries.push_back(static_cast<host_entry *>(m));
    for (const host_entry *e : entries) {
        char ip[INET_ADDRSTRLEN] = "";
        in_addr address{e->ip_addr};
        inet_ntop(AF_INET, &address, ip, sizeof ip);
        rows.push_back("entry " + where(e) + " " + e->host_name->text + " ip=" + ip +
                       " print=" + std::to_string(entry_print(e)) +
                       " template=" + (e->template_name ? e->template_name->text : "-"));
        // The entry that answers for a key need not be the one that carries it, so the row names
        // the finder's result. An index left pointing at the wrong entry shows here even when the
        // entries themselves are equal.
        if (has(e, F_hw_addr))
            rows.push_back(std::string("hw of ") + e->host_name->text + " -> " +
                           where(find_by_hw(e->hw_type, e->hw_addr)));
        if (has(e, F_ip_addr))
            rows.push_back(std::string("ip ") + ip + " -> " + where(find_by_ip(e->ip_addr)));
        rows.push_back(std::string("name ") + e->host_name->text + " -> " + where(find_by_name(e->host_name->text)));
    }
    // Chain order depends on the history of insertions, which differs between a change in place
    // and a reload. Sorting takes that out, and rows that entries of one name repeat are folded
    // into one.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // The counters belong to the comparison, so a change made in place has to keep them up to date
    // too.
    std::string text = "entries " + std::to_string(thread_database().table.entries_read) + " hosts " +
                       std::to_string(thread_database().table.hosts_read) + "\n";
    for (const std::string &row : rows)
        text += row + "\n";
    return text;
}

// Gives each test a fresh main file and an empty host directory of its own, and points the global
// settings at them.
struct HostDirectory : testing::Test {
    fs::path top;
    // A member and not a local, because bootptab_path keeps a pointer into its text for as long as
    // the test runs.
    std::string main_path;
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char name[] = "/tmp/corvane-hostdir-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        top = name;
        main_path = (top / "bootptab").string();
        std::ofstream(main_path) << ".default:sm=255.255.255.0:bf=boot:\n"
                                    ".rack:tc=.default:gw=10.0.0.1:\n"
                                    "main1:tc=.default:ha=020000000001:ip=10.0.0.1:\n";
        fs::create_directory(top / "bootptab.d");
        bootptab_path = main_path.c_str();
        read_host_directories = true;
        put_directory_option = nullptr;
        // A value inherited from the surroundings could differ from one run to the next.
        unsetenv("STATE_DIRECTORY");
        log_report_stderr(0);
        // Comes last, since it reads through the paths and switches set above.
        reload(1);
    }
    void TearDown() override
    {
        clear_database();
        read_host_directories = false;
        fs::remove_all(top);
        log_report_stderr(1);
    }
    std::string file(const std::string &name) { return (top / "bootptab.d" / name).string(); }
};

// One change to one file of the host directory and the answer expected for it.
struct step {
    const char *what;
    const char *name;
    const char *text;  // null: the file is removed
    // True writes a temporary file and renames it over the name; false writes the file itself. Not
    // looked at when text is null.
    bool rename_over;
    file_change expected;
};

const step steps[] = {
    {"a file added", "a", "a1:tc=.default:ha=020000000101:ip=10.0.0.101:\n", false, file_change::applied},
    {"rewritten, one host more", "a",
     "a1:tc=.default:ha=020000000101:ip=10.0.0.111:\na2:tc=.rack:ha=020000000102:ip=10.0.0.102:\n", false,
     file_change::applied},
    {"renamed over", "b", "b1:tc=.default:ha=020000000201:ip=10.0.0.201:\n", true, file_change::applied},
    {"a later duplicate address is refused", "c", "c1:tc=.default:ha=020000000101:ip=10.0.0.50:\n", false,
     file_change::applied},
    {"the file that keeps it out goes", "a", nullptr, false, file_change::whole_reload},
    {"a bad entry beside a good one", "d",
     "bad:ha=zz:ip=10.0.0.9:\nd1:tc=.default:ha=020000000401:ip=10.0.0.41:\n", false, file_change::applied},
    {"a template of its own", "e", ".etmpl:tc=.default:bf=eboot:\ne1:tc=.etmpl:ha=020000000501:ip=10.0.0.51:\n",
     false, file_change::applied},
    {"another file takes that template", "f", "f1:tc=.etmpl:ha=020000000601:ip=10.0.0.61:\n", false,
     file_change::applied},
    {"the lending file changes", "e", ".etmpl:tc=.default:bf=other:\ne1:tc=.etmpl:ha=020000000501:ip=10.0.0.51:\n",
     false, file_change::whole_reload},
    {"an address a later file holds", "a", "a3:tc=.default:ha=020000000103:ip=10.0.0.201:\n", false,
     file_change::whole_reload},
    {"the later holder goes", "b", nullptr, false, file_change::applied},
    {"a name of the main file again", "g", "main1:tc=.default:ha=020000000701:ip=10.0.0.71:\n", false,
     file_change::applied},
    {"the hardware address of a main host", "h", "h1:tc=.default:ha=020000000001:ip=10.0.0.81:\n", false,
     file_change::applied},
    {"a taker of a template goes", "f", nullptr, false, file_change::applied},
    {"a subnet entry", "i", "..net9:ip=10.0.9.0:sm=255.255.255.0:\n", false, file_change::whole_reload},
    {"a file that never was", "zz", nullptr, false, file_change::none},
    {"emptied", "d", "", false, file_change::applied},
};

TEST_F(HostDirectory, EveryChangeGivesTheTableOfAWholeReload)
{
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        const std::string path = file(s.name);
        if (!s.text) {
            fs::remove(path);
        } else if (s.rename_over) {
            // The temporary name starts with a dot and ends in .tmp, both forms the directory
            // reading skips, and it lies in the same directory so that the rename stays within one
            // file system.
            const std::string temporary = file(std::string(".") + s.name + ".tmp");
            std::ofstream(temporary) << s.text;
            fs::rename(temporary, path);
        } else {
            std::ofstream(path, std::ios::trunc) << s.text;
        }
        const file_change change = change_host_file(path, nullptr);
        // Cast to int so that a failure prints the two values as numbers.
        EXPECT_EQ(static_cast<int>(change), static_cast<int>(s.expected));
        // Here the answer only asks for a reload, and the caller makes it. For such steps the
        // comparison below sets one reload against another, so the expected answer is the real
        // check.
        if (change == file_change::whole_reload)
            reload(1);
        const std::string in_place = snapshot();
        // Unchanged files are not read again.
        EXPECT_EQ(static_cast<int>(change_host_file(path, nullptr)), static_cast<int>(file_change::none));
        // The snapshot was taken before this reload, which replaces the table it describes.
        reload(1);
        EXPECT_EQ(in_place, snapshot());
    }
}

// Many hosts in many files, so that the indexes' runs of full slots are
// long and every removal moves keys back: files written, rewritten with
// other hosts, and removed at random, each compared with a whole reload.
TEST_F(HostDirectory, ManyChangesInPlaceStayEqualToWholeReloads)
{
    // A fixed seed repeats the same rounds on each run with the same C library.
    std::srand(7);
    constexpr int files = 40;
    constexpr int hosts_per_file = 60;
    // Indexed by the value of file_change, so its enumerators have to stay within 0 to 2.
    int changes[3] = {};
    for (int round = 0; round < 120; round++) {
        SCOPED_TRACE(round);
        const int f = std::rand() % files;
        std::string name = "r";
        name += std::to_string(f);
        const std::string path = file(name);
        // About one round in four removes the file. It may not exist yet, which fs::remove takes
        // without an error.
        if (std::rand() % 4 == 0) {
            fs::remove(path);
        } else {
            // The stream lives in this block only, so the file is complete and closed before
            // change_host_file reads it.
            std::ofstream out(path, std::ios::trunc);
            // Moves the numbers by 0, 7 or 14. File 1 holds 60 to 119 unshifted and 74 to 133 with
            // a shift of 2, so it then shares 120 to 133 with an unshifted file 2.
            const int shift = std::rand() % 3;
            for (int h = 0; h < hosts_per_file; h++) {
                // Some addresses and names repeat across files and rounds.
                const int n = f * hosts_per_file + h + shift * 7;
                char line[160];
                // For n = 300 this writes h300 with ha=02000000012c and ip=10.1.1.44. The largest
                // n is 39 * 60 + 59 + 14 = 2413, below 2500 and 3000, so repeats come from the
                // shift alone.
                std::snprintf(line, sizeof line, "h%d:tc=.default:ha=0200%08x:ip=10.%d.%d.%d:\n", n % 3000,
                              static_cast<unsigned>(n % 2500), 1 + n / 65536 % 200, n / 256 % 256, n % 256);
                out << line;
            }
        }
        const file_change change = change_host_file(path, nullptr);
        changes[static_cast<int>(change)]++;
        if (change == file_change::whole_reload)
            reload(1);
        const std::string in_place = snapshot();
        // This also means that the next round starts from a freshly loaded table.
        reload(1);
        ASSERT_EQ(in_place, snapshot()) << static_cast<int>(change);
    }
    // Most of them were made in place.
    EXPECT_GT(changes[static_cast<int>(file_change::applied)], 60);
}

TEST_F(HostDirectory, ReadInOrderAfterTheFileWithFilesAndLines)
{
    std::ofstream(file("20-b")) << "# rack b\nb1:tc=.rack:ha=020000000201:ip=10.0.0.201:\n";
    std::ofstream(file("10-a")) << "a1:tc=.default:ha=020000000201:ip=10.0.0.101:\n";
    for (const char *skipped : {".hidden", "x~", "x.dpkg-old", "x.dpkg-new", "x.dpkg-dist", "x.tmp"})
        std::ofstream(file(skipped)) << "s:tc=.default:ha=020000000901:ip=10.0.0.9:\n";
    const std::string reports = reload(1);
    // The three entries of the main file and a1. b1 has the hardware address of a1 on the same
    // subnet and is dropped.
    EXPECT_EQ(thread_database().table.entries_read, 4);
    // 10-a is read first and holds the address; the report names both files.
    const host_entry *a1 = find_by_name("a1");
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(where(a1), file("10-a") + ":1");
    EXPECT_STREQ(a1->template_name->text, ".default");
    EXPECT_EQ(find_by_name("b1"), nullptr);
    EXPECT_EQ(find_by_name("s"), nullptr);
    EXPECT_EQ(where(find_by_name("main1")), main_path + ":3");
}

TEST_F(HostDirectory, AMissingDirectoryIsNoError)
{
    fs::remove_all(top / "bootptab.d");
    // SetUp set this to 0; the test judges the text of the reports, so it is turned on first.
    log_report_stderr(1);
    const std::string reports = reload(1);
    EXPECT_EQ(reports.find("host directory"), std::string::npos) << reports;
    EXPECT_EQ(thread_database().table.entries_read, 3);
}

// Root reads every directory: the test gives up the two capabilities that
// let it, for the reload alone.
struct without_override {
    without_override()
    {
        // Fills the library's state from the running process; the updates below change that state
        // and not an empty one.
        capng_get_caps_process();
        // Only the effective set is touched. The capability stays in the permitted set, from which
        // the destructor can raise it again.
        capng_update(CAPNG_DROP, CAPNG_EFFECTIVE, CAP_DAC_OVERRIDE);
        capng_update(CAPNG_DROP, CAPNG_EFFECTIVE, CAP_DAC_READ_SEARCH);
        capng_apply(CAPNG_SELECT_CAPS);
    }
    ~without_override()
    {
        capng_update(CAPNG_ADD, CAPNG_EFFECTIVE, CAP_DAC_OVERRIDE);
        capng_update(CAPNG_ADD, CAPNG_EFFECTIVE, CAP_DAC_READ_SEARCH);
        capng_apply(CAPNG_SELECT_CAPS);
    }
};

TEST_F(HostDirectory, AnUnreadableDirectoryKeepsTheHostsLoaded)
{
    std::ofstream(file("a")) << "a1:tc=.default:ha=020000000101:ip=10.0.0.101:\n";
    reload(1);
    ASSERT_NE(find_by_name("a1"), nullptr);
    // Takes the rights from the owner as well, so an ordinary user is refused just as root is
    // without its capabilities.
    fs::permissions(top / "bootptab.d", fs::perms::none);
    std::string reports;
    {
        // Lives to the end of the block, so the capabilities are back before the permissions are
        // restored.
        without_override unprivileged;
        log_report_stderr(1);
        reports = reload(1);
        log_report_stderr(0);
    }
    // Has to come before the file is removed below and before TearDown clears the directory.
    fs::permissions(top / "bootptab.d", fs::perms::owner_all);
    EXPECT_NE(reports.find("can not read host directory"), std::string::npos) << reports;
    EXPECT_NE(find_by_name("a1"), nullptr);
    // The load figures tell that the reload was not made.
    EXPECT_FALSE(loads.ok);
    // Readable again, it is read again.
    fs::remove(file("a"));
    reload(1);
    EXPECT_EQ(find_by_name("a1"), nullptr);
    EXPECT_TRUE(loads.ok);
}

// "m" and the number, built by appends: GCC 12's optimizer takes a literal
// added to a string for an overlapping copy.
std::string numbered_name(int i)
{
    std::string name = "m";
    name += std::to_string(i);
    return name;
}

// A directory filled at once is taken a few events at a time, the loop
// serving between them, until every file is read.
TEST_F(HostDirectory, ManyFilesAtOnceAreTakenAFewAtATime)
{
    // The watch starts before the first file is written, since files made earlier would raise no
    // event.
    start_host_watch();
    ASSERT_GE(host_watch_fd(), 0);
    constexpr int files = 30;
    for (int i = 0; i < files; i++) {
        char line[96];
        // Host 10 gets the hardware address 02000000090a and the address 10.0.9.11.
        std::snprintf(line, sizeof line, "m%d:tc=.default:ha=0200000009%02x:ip=10.0.9.%d:\n", i, i, i + 1);
        std::ofstream(file(numbered_name(i))) << line;
    }
    auto served = [] {
        int count = 0;
        for (int i = 0; i < files; i++) {
            count += find_by_name(numbered_name(i).c_str()) != nullptr;
        }
        return count;
    };
    pollfd ready{host_watch_fd(), POLLIN, 0};
    // Waits up to ten seconds for the first event; the later polls use a timeout of zero and only
    // ask whether something is left.
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    take_host_changes();
    // One turn must not take the whole directory, or the loop would be held up by it.
    EXPECT_LT(served(), files);
    int turns = 1;
    while (poll(&ready, 1, 0) == 1) {
        take_host_changes();
        turns++;
    }
    EXPECT_EQ(served(), files);
    EXPECT_GT(turns, 2);
}

// Goes through text both ways, as a request and its reply do; a reply that is not JSON throws and
// fails the test.
nlohmann::json ask(const nlohmann::json &request)
{
    return nlohmann::json::parse(control_reply(request.dump()));
}

TEST_F(HostDirectory, HostsPutAndDeletedOneAtATime)
{
    const std::string put = (top / "hosts.d").string();
    // Points into the local string above, so it is set back to null at the end of the test.
    put_directory_option = put.c_str();
    const std::string entry = "p1:tc=.default:ha=020000000801:ip=10.0.0.88:";
    nlohmann::json answer = ask({{"request", "host-put"}, {"entry", entry}});
    ASSERT_TRUE(answer["ok"]) << answer;
    // The file takes the name of the entry. SetUp made no hosts.d, so the first put has to create
    // it.
    EXPECT_EQ(answer["file"], put + "/p1");
    EXPECT_EQ(where(find_by_name("p1")), put + "/p1:1");
    std::ifstream written(put + "/p1");
    std::string line;
    std::getline(written, line);
    EXPECT_EQ(line, entry);
    // The key is written with colons here and without them in the entry; both must mean the same
    // six octets.
    answer = ask({{"request", "host-get"}, {"key", "02:00:00:00:08:01"}});
    EXPECT_EQ(answer["host"]["file"], put + "/p1");
    EXPECT_EQ(answer["host"]["template"], ".default");

    // Refused: it changes nothing, and says why.
    struct refused_put {
        const char *entry;
        const char *error_part;
    };
    // The first two rows would replace p1 itself, once with an unreadable hardware address and
    // once with that of main1. A put that dropped the old entry before testing the new one would
    // lose p1 here.
    for (const refused_put &r : std::initializer_list<refused_put>{
             {"p1:tc=.default:ha=zz:ip=10.0.0.88:", "refused"},
             {"p1:tc=.default:ha=020000000001:ip=10.0.0.88:", "refused"},
             {"main1:tc=.default:ha=020000000901:", "bootptab:3; change it there"},
             {"../x:ip=10.0.0.9:", "can not name a host file"},
             {".t:bf=x:", "can not name a host file"},
             {"a:ip=10.0.0.1:\nb:ip=10.0.0.2:", "exactly one entry"},
             {"# nothing\n", "exactly one entry"},
         }) {
        SCOPED_TRACE(r.entry);
        answer = ask({{"request", "host-put"}, {"entry", r.entry}});
        EXPECT_FALSE(answer["ok"]);
        EXPECT_NE(answer["error"].get<std::string>().find(r.error_part), std::string::npos) << answer;
        const host_entry *p1 = find_by_name("p1");
        ASSERT_NE(p1, nullptr);
        EXPECT_EQ(p1->ip_addr, inet_addr("10.0.0.88"));
        // Looks p1 up by hardware address as well, so an index that lost only one of its keys is
        // noticed.
        EXPECT_EQ(find_by_hw(1, p1->hw_addr), p1);
    }
    answer = ask({{"request", "host-put"}, {"entry", "p1:tc=.default:ha=zz:ip=10.0.0.88:"}});
    // A reference into answer, so it has to be used before the next request assigns to it.
    const nlohmann::json &reports = answer["reports"];
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                            [](const nlohmann::json &r) { return r["kind"] == "refusal" && r["symbol"] == "ha"; }))
        << answer;

    // main1 stands in the main file, and only entries with a file of their own can be deleted.
    answer = ask({{"request", "host-delete"}, {"name", "main1"}});
    EXPECT_FALSE(answer["ok"]);
    EXPECT_NE(answer["error"].get<std::string>().find("not a host file"), std::string::npos) << answer;
    answer = ask({{"request", "host-delete"}, {"name", "p1"}});
    EXPECT_TRUE(answer["ok"]) << answer;
    EXPECT_EQ(find_by_name("p1"), nullptr);
    EXPECT_FALSE(fs::exists(put + "/p1"));
    answer = ask({{"request", "host-delete"}, {"name", "p1"}});
    EXPECT_EQ(answer["error"], "no host file for \"p1\"");
    put_directory_option = nullptr;
}

}  // namespace
