// Reloads on the loader thread: the serving thread keeps its table until a
// finished one is put in, and only the newest load is ever put in. Built a
// second time under the thread sanitizer (tests/run-all).
#include "corvane.h"
#include "decline.h"
#include "dhcp.h"
#include "fixtures.h"
#include "hostdir.h"
#include "load_figures.h"
#include "loader.h"
#include "readfile.h"
#include "report.h"
#include "settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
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

// Stops each load on the loader thread once it has read its file, until the
// test lets that many loads through: what the loop does meanwhile is then
// done while a load is under way, however fast the machine.
struct load_gate {
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;
    int allowed = INT_MAX;
};
load_gate gate;

void pass_gate()
{
    std::unique_lock<std::mutex> guard(gate.lock);
    gate.entered++;
    gate.changed.notify_all();
    gate.changed.wait(guard, [] { return gate.entered <= gate.allowed; });
}

// Lets loads through up to the count-th; INT_MAX opens the gate.
void allow_loads(int count)
{
    std::lock_guard<std::mutex> guard(gate.lock);
    gate.allowed = count;
    gate.changed.notify_all();
}

// Waits until the count-th load has read its file; false after ten seconds.
bool loads_read(int count)
{
    std::unique_lock<std::mutex> guard(gate.lock);
    return gate.changed.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return gate.entered >= count; });
}

int loads_entered()
{
    std::lock_guard<std::mutex> guard(gate.lock);
    return gate.entered;
}

// Takes the next table the loader finishes; false after ten seconds.
bool take_next_load()
{
    pollfd ready{loader_ready_fd(), POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0)
        return false;
    take_finished_load();
    return true;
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
        gate.entered = 0;
        gate.allowed = INT_MAX;
        load_read_hook = pass_gate;
        debug_level = 1;
        log_report_stderr(1);
    }

    void TearDown() override
    {
        allow_loads(INT_MAX);
        wait_for_loads();
        load_read_hook = nullptr;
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
struct stored_entry_gate {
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
stored_entry_gate *half_read_gate = nullptr;

void stop_after_h150(const host_entry *entry, int)
{
    if (!entry || std::strcmp(entry_name(entry), "h150") != 0)
        return;
    stored_entry_gate &gate = *half_read_gate;
    std::unique_lock<std::mutex> hold(gate.lock);
    gate.reached = true;
    gate.changed.notify_all();
    gate.changed.wait(hold, [&gate] { return gate.open; });
}

TEST_F(Loader, ServesTheOldTableUntilTheNewOneIsComplete)
{
    first_load(table(100, 1));
    stored_entry_gate half_read;
    half_read_gate = &half_read;
    entry_stored_hook = stop_after_h150;
    // Whatever fails below, the loader goes on and the hook goes.
    struct release {
        stored_entry_gate &gate;
        ~release()
        {
            gate.let_through();
            wait_for_loads();
            entry_stored_hook = nullptr;
            half_read_gate = nullptr;
        }
    } released{half_read};
    write_file(table(200, 2));
    testing::internal::CaptureStderr();
    refresh_database(1);
    // Half of the new table is read: every host still answers from the old
    // one, and the new hosts are not there yet.
    half_read.wait_until_reached();
    take_finished_load();
    EXPECT_TRUE(load_under_way());
    for (int host : {0, 99, 140})
        EXPECT_EQ(served_version(host), host < 100 ? 1 : -1) << host;
    half_read.let_through();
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

// A host file that changes while a whole load is under way is read in
// place only once that load's table is in: the load may have read the file
// before the change, and its table would otherwise hide it.
TEST_F(Loader, AHostFileChangedDuringALoadIsReadAgainAfterIt)
{
    const std::string hosts = path + ".d";
    ASSERT_EQ(mkdir(hosts.c_str(), 0755), 0);
    read_host_directories = true;
    first_load(table(10, 1));
    start_host_watch();
    ASSERT_GE(host_watch_fd(), 0);

    allow_loads(0);
    write_file(table(10, 2));
    ASSERT_TRUE(refresh_database(0));
    ASSERT_TRUE(loads_read(1));
    {
        std::FILE *f = std::fopen((hosts + "/a").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(host_line(100, 7).c_str(), f);
        std::fclose(f);
    }
    pollfd ready{host_watch_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    while (poll(&ready, 1, 0) == 1)
        take_host_changes();
    // It waits: the table served is the old one, and the load is out.
    EXPECT_EQ(served_version(100), -1);
    EXPECT_EQ(served_version(0), 1);

    allow_loads(INT_MAX);
    ASSERT_TRUE(take_next_load());
    take_waiting_host_changes();
    EXPECT_EQ(served_version(0), 2);
    EXPECT_EQ(served_version(100), 7);

    clear_database();
    std::remove((hosts + "/a").c_str());
    rmdir(hosts.c_str());
    read_host_directories = false;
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

TEST_F(Loader, SignalsDuringALoadOfAnUnchangedFileLetItFinish)
{
    first_load(table(10, 1));
    testing::internal::CaptureStderr();
    allow_loads(0);
    write_file(table(11, 2));
    refresh_database(1);
    ASSERT_TRUE(loads_read(1));
    // A storm of signals while the file stays as the load found it.
    for (int i = 0; i < 50; i++)
        EXPECT_FALSE(refresh_database(1));
    allow_loads(INT_MAX);
    ASSERT_TRUE(take_next_load());
    EXPECT_EQ(served_version(0), 2);
    EXPECT_FALSE(load_under_way());
    EXPECT_EQ(loads_entered(), 1) << "the file was read once";

    // A change while a load runs is read by one more load after it; the
    // first is still put in place.
    allow_loads(1);
    write_file(table(12, 3));
    refresh_database(1);
    ASSERT_TRUE(loads_read(2));
    write_file(table(13, 4));
    EXPECT_TRUE(refresh_database(1));
    for (int i = 0; i < 20; i++)
        EXPECT_FALSE(refresh_database(1)) << "the change is already to be read";
    allow_loads(2);
    ASSERT_TRUE(take_next_load());
    EXPECT_EQ(served_version(0), 3);
    EXPECT_TRUE(load_under_way());
    allow_loads(INT_MAX);
    wait_for_loads();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(served_version(12), 4);
    EXPECT_EQ(loads_entered(), 3);
}

// The figures of a load are counted on the thread that reads it and go in
// place with its table: while the next load is read, they stay those of
// the table served from.
TEST_F(Loader, LoadFiguresGoInPlaceWithTheirTable)
{
    const load_figures saved = loads;
    loads = {};
    const std::string faults = "bad:ip=10.9.0.1:zz=1\nwarned:tc=.none:ip=10.9.0.2\n";
    const double before = static_cast<double>(time(nullptr));
    first_load(table(200, 1) + faults);
    EXPECT_EQ(loads.refused, 1);
    EXPECT_EQ(loads.warnings, 1);
    EXPECT_TRUE(loads.ok);
    EXPECT_GT(loads.seconds, 0);
    EXPECT_LT(loads.seconds, 10);
    const double first_success = loads.last_success;
    EXPECT_GE(first_success, before);
    EXPECT_EQ(thread_database().table.hosts_stored, 201);

    // A file with a duplicate and a refusal but no warning, held on the
    // loader thread once read.
    testing::internal::CaptureStderr();
    allow_loads(0);
    write_file(table(200, 2) + "dup:ht=1:ha=0200000000c7:ip=10.2.0.199:\nbad:zz=1:\n");
    refresh_database(1);
    ASSERT_TRUE(loads_read(1));
    take_finished_load();
    EXPECT_EQ(loads.refused, 1);
    EXPECT_EQ(loads.warnings, 1);
    EXPECT_EQ(loads.last_success, first_success);
    allow_loads(INT_MAX);
    wait_for_loads();
    EXPECT_EQ(served_version(5), 2);
    EXPECT_EQ(loads.refused, 2);
    EXPECT_EQ(loads.warnings, 0);
    EXPECT_GE(loads.last_success, first_success);
    // A host dropped as a duplicate is read, not stored.
    EXPECT_EQ(thread_database().table.hosts_read, 201);
    EXPECT_EQ(thread_database().table.hosts_stored, 200);

    // A file the serving thread reads itself, for the name it looks up: its
    // warning is counted once, neither from the loader's reading given up
    // nor from the first pass that found the name missing.
    write_file(table(10, 3) + "localhost:ht=1:ha=020000001234:tc=.none:\n" + faults);
    refresh_database(1);
    wait_for_loads();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(served_version(5), 3);
    EXPECT_EQ(loads.refused, 1);
    EXPECT_EQ(loads.warnings, 2);
    EXPECT_TRUE(loads.ok);
    loads = saved;
}

// One interface, index 2, on the declining client's network.
int client_network(std::vector<interface_record> &records)
{
    interface_record record{};
    std::strcpy(record.name, "veth0");
    record.index = 2;
    record.address = inet_addr("192.0.2.1");
    record.netmask = inet_addr("255.255.255.0");
    records.assign(1, record);
    return 0;
}

TEST_F(Loader, ADeclineEndsAtTheSwapOfAReloadThatChangedTheEntry)
{
    seam_hooks hooks;
    record_replies();
    observe_system_log();
    forget_interface_list();
    interface_query_hook = client_network;
    my_addr = inet_addr("192.0.2.1");
    clear_declines();
    const std::uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    const in_addr_t address = inet_addr("192.0.2.50");
    const std::string vm = "vm:ht=1:ha=525400123456:ip=192.0.2.50:sm=255.255.255.0:";
    first_load(vm + "bf=old:\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(serve_dhcp({DHCPREQUEST, mac, address, my_addr, 2}), served::ack);
    ASSERT_EQ(serve_dhcp({DHCPDECLINE, mac, address, my_addr, 2}), served::noticed);
    EXPECT_EQ(serve_dhcp({DHCPDISCOVER, mac, 0, 0, 2}), served::ignored);

    // The administrator mends the entry; while the new table is read the
    // old one serves, where the decline stands.
    allow_loads(0);
    write_file(vm + "bf=new:\n");
    refresh_database(1);
    ASSERT_TRUE(loads_read(1));
    EXPECT_EQ(serve_dhcp({DHCPDISCOVER, mac, 0, 0, 2}), served::ignored);
    allow_loads(INT_MAX);
    wait_for_loads();
    // The first request after the swap sees the mended entry.
    EXPECT_EQ(serve_dhcp({DHCPDISCOVER, mac, 0, 0, 2}), served::offer);
    EXPECT_EQ(declined_count(), 0u);
    testing::internal::GetCapturedStderr();
    clear_declines();
    forget_interface_list();
}

}  // namespace
