// Reloads on the loader thread: the serving thread keeps its table until a
// finished one is put in, and only the newest load is ever put in. Built a
// second time under the thread sanitizer (tests/run-all).
#include "corvane.h"
#include "loader.h"
#include "readfile.h"
#include "report.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// A host whose address tells which file version it was read from.
std::string host_line(int host, int version)
{
    char line[96];
    std::snprintf(line, sizeof line, "h%d:ht=1:ha=0200%08x:ip=10.%d.%d.%d:\n", host, host,
                  version, host >> 8 & 255, host & 255);
    return line;
}

std::string table(int hosts, int version)
{
    std::string text = ".t:sm=255.0.0.0:bf=v" + std::to_string(version) + ":\n";
    for (int i = 0; i < hosts; i++)
        text += host_line(i, version);
    return text;
}

// The version whose address the serving thread's table gives host i, or -1.
int served_version(int host)
{
    std::uint8_t hw[6] = {0x02, 0x00, static_cast<std::uint8_t>(host >> 24),
                          static_cast<std::uint8_t>(host >> 16),
                          static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
    const host_entry *e = find_by_hw(1, hw);
    return e ? static_cast<int>(ntohl(e->ip_addr) >> 16 & 255) : -1;
}

class Loader : public testing::Test {
protected:
    std::string dir;
    std::string path;

    void SetUp() override
    {
        char name[] = "/tmp/corvane-loader-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/bootptab";
        bootptab_path = path.c_str();
        debug_level = 1;
        log_report_stderr(1);
    }

    void TearDown() override
    {
        use_background_loads(false);
        clear_database();
        std::remove(path.c_str());
        rmdir(dir.c_str());
        debug_level = 0;
    }

    void write_file(const std::string &text)
    {
        const std::string fresh = path + ".new";
        std::FILE *f = std::fopen(fresh.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
    }

    // Loads the file in the serving thread, as start-up does.
    void first_load(const std::string &text)
    {
        write_file(text);
        testing::internal::CaptureStderr();
        reload_database(1);
        testing::internal::GetCapturedStderr();
        use_background_loads(true);
    }
};

// Holds the loader thread once it has stored the entry named h150, so the
// test decides how much of the new file has been read; the configuration
// file itself must be a regular file.
struct load_gate {
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;

    void wait_until_reached()
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return reached; });
    }

    void let_through()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
};
load_gate *half_read_gate = nullptr;

void stop_after_h150(const host_entry *entry, int)
{
    if (!entry || std::strcmp(entry_name(entry), "h150") != 0)
        return;
    load_gate &gate = *half_read_gate;
    std::unique_lock<std::mutex> hold(gate.lock);
    gate.reached = true;
    gate.changed.notify_all();
    gate.changed.wait(hold, [&gate] { return gate.open; });
}

TEST_F(Loader, ServesTheOldTableUntilTheNewOneIsComplete)
{
    first_load(table(100, 1));
    load_gate gate;
    half_read_gate = &gate;
    entry_stored_hook = stop_after_h150;
    // Whatever fails below, the loader goes on and the hook goes.
    struct release {
        load_gate &gate;
        ~release()
        {
            gate.let_through();
            wait_for_loads();
            entry_stored_hook = nullptr;
            half_read_gate = nullptr;
        }
    } released{gate};
    write_file(table(200, 2));
    testing::internal::CaptureStderr();
    refresh_database(1);
    // Half of the new table is read: every host still answers from the old
    // one, and the new hosts are not there yet.
    gate.wait_until_reached();
    take_finished_load();
    EXPECT_TRUE(load_under_way());
    for (int host : {0, 99, 140})
        EXPECT_EQ(served_version(host), host < 100 ? 1 : -1) << host;
    gate.let_through();
    wait_for_loads();
    const std::string reports = testing::internal::GetCapturedStderr();
    for (int host : {0, 99, 150, 199})
        EXPECT_EQ(served_version(host), 2) << host;
    EXPECT_EQ(served_version(200), -1);
    // The load's reports are the ones a load in the serving thread gives.
    EXPECT_NE(reports.find("reading new \"" + path + "\""), std::string::npos) << reports;
    EXPECT_NE(reports.find("read 201 entries (200 hosts) from \"" + path + "\""),
              std::string::npos)
        << reports;
}

TEST_F(Loader, ASignalStormEndsWithTheLastFilesTable)
{
    first_load(table(10, 1));
    constexpr int hosts = 20000;
    testing::internal::CaptureStderr();
    // Each new version is read before the last was done with.
    for (int version = 2; version <= 30; version++) {
        write_file(table(hosts, version));
        refresh_database(1);
        // Meanwhile the table in place answers, whichever it is.
        EXPECT_GE(served_version(0), 1);
        if (version % 7 == 0)
            take_finished_load();
    }
    wait_for_loads();
    const std::string reports = testing::internal::GetCapturedStderr();
    for (int host : {0, 9, hosts / 2, hosts - 1})
        EXPECT_EQ(served_version(host), 30) << host;
    // Whatever loads were given up, the table in place is one whole file.
    EXPECT_EQ(thread_database().table.entries_read, hosts + 1);
    EXPECT_NE(reports.find("read " + std::to_string(hosts + 1) + " entries"), std::string::npos);
}

TEST_F(Loader, AFileThatCannotBeReadLeavesTheTableServing)
{
    first_load(table(10, 1));
    testing::internal::CaptureStderr();
    std::remove(path.c_str());
    refresh_database(1);
    EXPECT_FALSE(load_under_way());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    refresh_database(1);
    EXPECT_FALSE(load_under_way());
    const std::string reports = testing::internal::GetCapturedStderr();
    rmdir(path.c_str());
    EXPECT_EQ(served_version(3), 1);
    EXPECT_NE(reports.find("stat on"), std::string::npos) << reports;
    EXPECT_NE(reports.find("Is a directory"), std::string::npos) << reports;
}

TEST_F(Loader, NamesToLookUpAreReadByTheServingThread)
{
    first_load(table(10, 1));
    // A host without an address is looked up by name, which only the
    // serving thread may do: it reads that file itself once the loader
    // has seen it needs the resolver.
    write_file(table(10, 2) + "localhost:ht=1:ha=020000001234:\n");
    testing::internal::CaptureStderr();
    refresh_database(1);
    wait_for_loads();
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_EQ(served_version(5), 2);
    EXPECT_EQ(thread_database().table.entries_read, 12);
    // Read once, by the serving thread.
    EXPECT_NE(reports.find("read 12 entries"), std::string::npos) << reports;
    EXPECT_EQ(reports.find("read 12 entries"), reports.rfind("read 12 entries")) << reports;
}

}  // namespace
