/*
 * Loads small boot tables from files or from text in memory, then checks what the lookups,
 * counters, link counts and reports say about them. The usual path is to set the globals, run load
 * or reload, look at the captured report text, query the table through the find functions and let
 * expect_sound_links recount the links. The tests share thread_database(), bootptab_path,
 * debug_level and the report switch, so the Database fixture resets or clears them around each
 * test, and bootptab_path has to be set before a reload. Entry pointers belong to the table they
 * were found in and are looked up again after each new load. The remaining tests call the release
 * and address functions directly, or compare the lookups with walks of the hash chains.
 */
#include "corvane.h"
#include "fixtures.h"
#include "hash.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <utility>
#include <vector>

namespace {

in_addr_t ip(const char *text)
{
    return inet_addr(text);
}

// The octets of ha=0800200159C3, used as the lookup key wherever a test writes that address.
const std::uint8_t alpha_hw[6] = {0x08, 0x00, 0x20, 0x01, 0x59, 0xc3};

// With force 0 the file is read only if its modification time has changed; otherwise it is read in
// any case. The result is the report text of this one call.
std::string reload(int force)
{
    testing::internal::CaptureStderr();
    reload_database(force);
    return testing::internal::GetCapturedStderr();
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Goes through the buckets directly instead of using hash_Begin and hash_Advance, so it needs only
// a const table and leaves no walk half done.
std::vector<host_entry *> members(const hash_table *table)
{
    std::vector<host_entry *> out;
    for (std::uint32_t b = 0; b < table->bucket_count; b++)
        for (const hash_node *n = table->buckets[b]; n; n = n->next)
            out.push_back(static_cast<host_entry *>(n->member));
    return out;
}

// Every entry's linkcount equals the number of holders that hold it, every
// shared value's linkcount the number of entries pointing at it.
void expect_sound_links()
{
    // Counts one for each index and one for the subnet list. An entry with a hardware address, an
    // IP address and a name should therefore come to 3.
    std::map<host_entry *, std::uint32_t> holders;
    for (const hash_table *t : {thread_database().table.hw_index, thread_database().table.ip_index, thread_database().table.name_index})
        for (host_entry *e : members(t))
            holders[e]++;
    for (net_node *n = thread_database().table.net_entries; n; n = n->next)
        holders[n->entry]++;

    // Every stored entry is in name_index: anything else is left from an
    // earlier load.
    std::vector<host_entry *> names = members(thread_database().table.name_index);
    std::set<host_entry *> current(names.begin(), names.end());

    // Values blocks by the entries that link them, shared values by the
    // entries (names) and blocks that point at them.
    std::map<const void *, std::uint32_t> pointers;
    // Two levels of sharing are counted apart. If two entries share one values block, the block
    // has two links, but a boot file named in it gets only one from that block.
    std::map<const host_values *, std::uint32_t> blocks;
    // A failed ASSERT below leaves this function only, not the test that called it.
    for (auto &[entry, count] : holders) {
        ASSERT_TRUE(current.count(entry)) << entry->host_name->text;
        ASSERT_EQ(entry->linkcount, count) << entry->host_name->text;
        ASSERT_NE(entry->values, nullptr) << entry->host_name->text;
        // Names hang on the entry itself and not on its values block, so they are counted for each
        // entry.
        pointers[entry->host_name]++;
        if (entry->template_name)
            pointers[entry->template_name]++;
        // The old count is tested, so this is true just for the first entry that reaches the
        // block; the block's pointers are then counted once.
        const bool first_link = blocks[entry->values]++ == 0;
        const host_values *v = entry->values;
        // A row points at a string, a list or a block of data, or at none of them. The last kind
        // gives a null value here and has nothing to count.
        for (const host_field &row : host_fields) {
            const void *value = row.string ? static_cast<const void *>(v->*row.string)
                                : row.list ? static_cast<const void *>(v->*row.list)
                                : row.block ? static_cast<const void *>(v->*row.block)
                                            : nullptr;
            if (value && first_link)
                pointers[value]++;
            // A pointer field is set exactly when its flag is.
            if (row.string || row.list || row.block) {
                // Tested for each entry and not once for each block, since the flags are read
                // through the entry.
                EXPECT_EQ(value != nullptr, has(entry, row.flag))
                    << entry->host_name->text << " " << row.member;
            }
        }
    }
    for (auto &[block, count] : blocks)
        EXPECT_EQ(block->linkcount, count);
    // Reads the count through an untyped pointer, which works only while linkcount is the first
    // member of each shared type and is 32 bits wide.
    for (auto &[value, count] : pointers)
        EXPECT_EQ(*static_cast<const std::uint32_t *>(value), count);
}

// Starts each test from known report settings and empties the table afterwards. TearDown also runs
// when an ASSERT ended the test early, so no entries pass to the next one.
class Database : public testing::Test {
  protected:
    void SetUp() override
    {
        debug_level = 0;
        log_report_stderr(1);
    }
    void TearDown() override
    {
        clear_database();
        debug_level = 0;
        log_report_stderr(1);
    }
};

TEST_F(Database, ExampleFileLoadsWithoutRefusal)
{
    bootptab_path = CORVANE_SOURCE_DIR "/examples/bootptab";
    bootptab_mtime = 0;
    log_report_stderr(0);
    debug_level = 3;
    std::string err = reload(1);
    // Neither an error nor a note may appear, which rules out refused entries and dropped
    // duplicates at once.
    EXPECT_FALSE(contains(err, "error(3)")) << err;
    EXPECT_FALSE(contains(err, "note(5)")) << err;
    EXPECT_TRUE(contains(err, "read 7 entries (5 hosts)")) << err;

    host_entry *alpha = find_by_hw(1, alpha_hw);
    ASSERT_NE(alpha, nullptr);
    EXPECT_STREQ(alpha->host_name->text, "alpha");
    EXPECT_EQ(alpha->ip_addr, ip("192.168.50.10"));
    EXPECT_EQ(find_by_ip(ip("192.168.50.10")), alpha);
    host_entry *net = find_net_entry(ip("192.168.60.7"));
    ASSERT_NE(net, nullptr);
    EXPECT_STREQ(net->host_name->text, "..net60");
    EXPECT_EQ(find_net_entry(ip("192.168.61.7")), nullptr);
    host_entry *beta = named("beta");
    ASSERT_NE(beta, nullptr);
    EXPECT_TRUE(has(beta, F_generic | F_vendor_magic | F_root_path | F_swap_server));
    EXPECT_EQ(std::memcmp(named("gamma")->values->vendor_magic, vm_zor, 4), 0);
    expect_sound_links();
}

TEST_F(Database, ReloadReadsOnlyWhenForcedOrChanged)
{
    // Two entries but one host: .tmpl has no address and is not counted as one.
    std::string path = temp_file_with("one:ip=10.0.0.1\n.tmpl:bf=x\n");
    bootptab_path = path.c_str();
    // With no time remembered the first read is reported as "reading"; the later ones say "reading
    // new".
    bootptab_mtime = 0;
    debug_level = 1;
    std::string quoted = "\"" + path + "\"";

    std::string err = reload(1);
    EXPECT_TRUE(contains(err, "reading " + quoted)) << err;
    EXPECT_TRUE(contains(err, "read 2 entries (1 hosts) from " + quoted)) << err;
    EXPECT_EQ(thread_database().table.entries_read, 2);
    EXPECT_EQ(thread_database().table.hosts_read, 1);

    // The modification time is unchanged, so nothing is read and nothing is reported, even at
    // debug level 1.
    EXPECT_EQ(reload(0), "");
    err = reload(1);
    EXPECT_TRUE(contains(err, "reading new " + quoted)) << err;

    // At this level the test of the modification time is itself reported, which shows that the
    // file was looked at though not read.
    debug_level = 4;
    err = reload(0);
    EXPECT_TRUE(contains(err, "bootptab mtime: ")) << err;
    EXPECT_FALSE(contains(err, "reading")) << err;
    // The ctime text without its line feed: one report line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // An edited file is read by the next unforced call.
    std::FILE *f = std::fopen(path.c_str(), "w");
    std::fputs("two:ip=10.0.0.2\n", f);
    std::fclose(f);
    // The rewrite can fall into the same second as the first one and would then look unchanged, so
    // the time is moved ten seconds on.
    utimbuf times{bootptab_mtime + 10, bootptab_mtime + 10};
    utime(path.c_str(), &times);
    debug_level = 1;
    err = reload(0);
    EXPECT_TRUE(contains(err, "reading new")) << err;
    // The time of the file just read is remembered, so the next unforced call has nothing to do.
    EXPECT_EQ(bootptab_mtime, times.modtime);
    // The new table replaces the old one; entries that are no longer in the file do not stay.
    EXPECT_EQ(named("one"), nullptr);
    EXPECT_NE(named("two"), nullptr);
}

TEST_F(Database, UnreadableFileKeepsThePreviousDatabase)
{
    std::string path = temp_file_with("alpha:ha=0800200159C3:ip=10.0.0.1\n");
    bootptab_path = path.c_str();
    reload(1);
    ASSERT_NE(find_by_hw(1, alpha_hw), nullptr);

    // This path fails at stat, before the file is opened. The directory used further down passes
    // stat and fails at the opening, so both ways out are tested.
    bootptab_path = "/nonexistent/corvane-bootptab";
    std::string err = reload(1);
    EXPECT_TRUE(contains(err, "stat on \"/nonexistent/corvane-bootptab\": No such file or "
                              "directory"))
        << err;
    EXPECT_NE(find_by_hw(1, alpha_hw), nullptr);

    bootptab_path = "/tmp";
    err = reload(1);
    EXPECT_TRUE(contains(err, "error opening \"/tmp\": Is a directory")) << err;
    EXPECT_NE(find_by_hw(1, alpha_hw), nullptr);
    expect_sound_links();
}

TEST_F(Database, SameHardwareAddressIsKeptOnlyOnAnotherSubnet)
{
    const char *first = "one:ha=0800200159C3:ip=10.1.1.5:sm=255.255.255.0\n";
    struct {
        const char *second;
        bool stored;
    } cases[] = {
        {"two:ha=0800200159C3:ip=10.1.2.5:sm=255.255.255.0", true},
        {"two:ha=0800200159C3:ip=10.1.2.5:sm=255.255.0.0", false},
        {"two:ha=0800200159C3:ip=10.1.1.6:sm=255.255.255.0", false},
        // The automatic class mask takes part as well.
        {"two:ha=0800200159C3:ip=10.1.2.5", false},
        {"two:ht=ieee802:ha=0800200159C3:ip=10.1.1.6", true},
        {"two:ha=0800200159C4:ip=10.1.1.5", true},
    };
    for (auto &c : cases) {
        std::string err = load(std::string(first) + c.second + "\n");
        host_entry *two = named("two");
        EXPECT_EQ(two != nullptr, c.stored) << c.second;
        // Counts the stored entries: a dropped duplicate is left out here, though hosts_read
        // includes it.
        EXPECT_EQ(thread_database().table.entries_read, c.stored ? 2 : 1) << c.second;
        EXPECT_EQ(thread_database().table.hosts_read, 2) << c.second;  // counted before the test
        EXPECT_EQ(thread_database().table.hosts_stored, c.stored ? 2 : 1) << c.second;
        EXPECT_EQ(thread_database().table.entries_refused, c.stored ? 0 : 1) << c.second;
        EXPECT_EQ(contains(err, "duplicate Ethernet address: 08.00.20.01.59.C3"), !c.stored)
            << c.second << ": " << err;
        host_entry *found = find_by_hw(1, alpha_hw);
        ASSERT_NE(found, nullptr);
        // The later of two stored entries answers.
        bool second_answers = c.stored && two && two->hw_type == 1 && two->hw_addr[5] == 0xc3;
        // Where the second entry has another type or another last octet, the key still belongs to
        // "one" alone.
        EXPECT_STREQ(found->host_name->text, second_answers ? "two" : "one") << c.second;
        // Run after each case, since a dropped entry also has to give up its links to shared
        // values.
        expect_sound_links();
    }

    // Neither entry has an address or a mask: they always collide, and a
    // dropped entry is no template.
    std::string err = load(".one:ha=0800200159C3\n.two:ha=0800200159C3:bf=b\n"
                           "three:tc=.two:ip=10.0.0.3\n");
    EXPECT_TRUE(contains(err, "note(5):   duplicate Ethernet address: 08.00.20.01.59.C3")) << err;
    // .two was dropped as a duplicate before "three" was read, so its name is no longer there to
    // be taken.
    EXPECT_TRUE(contains(err, "can't find tc=\".two\"")) << err;
    EXPECT_EQ(named(".two"), nullptr);
}

TEST_F(Database, IndexesAndSubnetEntries)
{
    std::string err = load("a:ip=10.0.0.1:bf=first\n"
                           "b:ip=10.0.0.1:bf=second\n"
                           "..net10:ip=10.0.0.0:sm=255.0.0.0\n"
                           "..net10b:ip=10.1.0.0:sm=255.255.0.0\n"
                           "..nethw:ha=0800200159C3:ip=10.9.9.9:sm=255.255.255.0\n"
                           ".tmpl:ha=0800200159C4:bf=t\n");
    // a and b have the same IP address but no hardware address, and that raises no report.
    ASSERT_EQ(err, "") << err;
    // Both entries stay in the index under this address, and the later one answers.
    EXPECT_STREQ(find_by_ip(ip("10.0.0.1"))->host_name->text, "b");
    EXPECT_STREQ(find_net_entry(ip("10.1.2.3"))->host_name->text, "..net10b");
    EXPECT_STREQ(find_net_entry(ip("10.2.0.1"))->host_name->text, "..net10");
    EXPECT_EQ(find_net_entry(ip("11.0.0.1")), nullptr);
    // find_by_ip looks at ip_index only; ..net entries are there too.
    EXPECT_EQ(find_by_ip(ip("10.1.2.3")), nullptr);
    EXPECT_STREQ(find_by_ip(ip("10.1.0.0"))->host_name->text, "..net10b");

    // A subnet entry with a hardware address is indexed like a host and kept off the subnet list.
    host_entry *nethw = named("..nethw");
    EXPECT_EQ(nethw->linkcount, 3u);  // hw, ip and name; not on the list
    for (net_node *n = thread_database().table.net_entries; n; n = n->next)
        EXPECT_NE(n->entry, nethw);
    EXPECT_EQ(named("..net10")->linkcount, 3u);  // ip, list and name
    EXPECT_EQ(named(".tmpl")->linkcount, 2u);    // hw and name
    EXPECT_EQ(find_by_hw(1, named(".tmpl")->hw_addr), named(".tmpl"));
    expect_sound_links();

    // Without a mask a subnet entry holds every address.
    load("..netall:bf=x\n");
    EXPECT_STREQ(find_net_entry(ip("203.0.113.9"))->host_name->text, "..netall");
    // One link from the subnet list and one from the name index; without ip= or ha= it is in
    // neither of the others.
    EXPECT_EQ(named("..netall")->linkcount, 2u);
}

TEST_F(Database, FindByHwReadsOnlyTheTypesLength)
{
    load("p:ht=pronet:ha=2A:ip=10.0.0.1\nq:ht=ax.25:ip=10.0.0.2\n");
    // A heap block of exactly one octet, so a sanitizer build stops at any read beyond the type's
    // length. An array on a larger object could hide it.
    auto one = std::make_unique<std::uint8_t[]>(1);
    one[0] = 0x2a;
    host_entry *p = find_by_hw(4, one.get());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->host_name->text, "p");
    EXPECT_EQ(find_by_hw(1, alpha_hw), nullptr);
    // Nothing was stored with an address of these types, and the lookup must say so without
    // reading more than the one octet there is.
    for (int type : {3, 8, 9, 255})
        EXPECT_EQ(find_by_hw(static_cast<std::uint8_t>(type), one.get()), nullptr) << type;
}

TEST_F(Database, AutomaticAddressesAndMasks)
{
    // A name without a leading dot and without ip= is looked up. The .invalid domain is reserved
    // and does not resolve, so the failing case does not depend on the network.
    std::string err = load("localhost:bf=x\n"
                           "nosuchhost-corvane.invalid:bf=y\n"
                           ".default:bf=z\n"
                           "mcast:ip=224.0.0.1\n"
                           "given:ip=172.16.0.1:sm=255.255.255.240\n"
                           "classb:ip=172.16.0.1\n");
    host_entry *local = named("localhost");
    EXPECT_TRUE(has(local, F_ip_addr | F_subnet_mask));
    EXPECT_EQ(local->ip_addr, ip("127.0.0.1"));
    EXPECT_EQ(local->values->subnet_mask, ip("255.0.0.0"));

    host_entry *missing = named("nosuchhost-corvane.invalid");
    EXPECT_TRUE(contains(err, "error(3):  can not get IP addr for nosuchhost-corvane.invalid\n"
                              "corvane: error(3):  (dummy names should start with '.'\n"))
        << err;
    EXPECT_FALSE(has(missing, F_ip_addr));
    EXPECT_TRUE(has(missing, F_subnet_mask));
    EXPECT_EQ(missing->values->subnet_mask, ip("255.0.0.0"));

    EXPECT_EQ(named(".default")->flags & (F_ip_addr | F_subnet_mask), 0u);
    EXPECT_TRUE(contains(err, "can not get netmask for mcast")) << err;
    EXPECT_FALSE(has(named("mcast"), F_subnet_mask));
    EXPECT_EQ(named("given")->values->subnet_mask, ip("255.255.255.240"));
    EXPECT_EQ(named("classb")->values->subnet_mask, ip("255.255.0.0"));
    EXPECT_EQ(thread_database().table.entries_read, 6);
    // The two entries not counted as hosts are .default and the one whose name gave no address.
    EXPECT_EQ(thread_database().table.hosts_read, 4);
}

TEST_F(Database, CountsAndRefusedEntries)
{
    // An empty text is a valid table: the load ends with zero counts and an empty name index.
    std::string err = load("");
    EXPECT_EQ(thread_database().table.entries_read, 0);
    EXPECT_EQ(thread_database().table.hosts_read, 0);
    EXPECT_EQ(hash_Begin(thread_database().table.name_index), nullptr);

    debug_level = 1;
    err = load("# nothing\nbad:ip=10.0.0.1:zz=1\ngood:ip=10.0.0.2\n");
    EXPECT_TRUE(contains(err, "read 1 entries (1 hosts) from \"test-bootptab\"")) << err;
    EXPECT_EQ(named("bad"), nullptr);
    // The address was read before the unknown symbol refused the entry, so this shows that nothing
    // of it reached the index.
    EXPECT_EQ(find_by_ip(ip("10.0.0.1")), nullptr);
}

// Outside the test because the hook is a lambda without captures and can reach only variables of
// static lifetime.
std::vector<std::pair<report_kind, std::string>> kinds_seen;

TEST_F(Database, ReportsCarryTheKindTheCheckerCounts)
{
    // Emptied first, so the test can be repeated within one process.
    kinds_seen.clear();
    report_hook = [](int, report_kind kind, const char *text) {
        kinds_seen.emplace_back(kind, text);
    };
    load(".a:ha=0800200159C3:ip=10.0.0.1\n"
         ".b:ha=0800200159C3:ip=10.0.0.2\n"  // duplicate
         ".c:zz=1\n"                         // refused
         ".d:tc=.none\n");                   // kept, with a warning
    // Taken off before the comparison, so that later tests do not add to the list.
    report_hook = nullptr;
    // In file order, and without the level prefix that the lines on stderr carry. The entry .a
    // raises no report.
    const std::vector<std::pair<report_kind, std::string>> expected = {
        {report_kind::duplicate, "duplicate Ethernet address: 08.00.20.01.59.C3"},
        {report_kind::refusal, "in entry named \".c\", symbol \"zz\": unknown symbol"},
        {report_kind::warning, "can't find tc=\".none\""},
    };
    EXPECT_EQ(kinds_seen, expected);
}

TEST_F(Database, ReloadsFreeEveryEarlierEntry)
{
    std::string path = temp_file_with(".t:ds=1.1.1.1:bf=b:T1=01:\n"
                                      "..net1:tc=.t:ip=10.0.0.0:sm=255.0.0.0\n"
                                      "h1:tc=.t:ha=0800200159C3:ip=10.0.0.1\n"
                                      "h2:tc=.t:ha=0800200159C3:ip=10.0.0.1\n"  // duplicate
                                      "bad:tc=.t:zz=1\n");
    bootptab_path = path.c_str();
    // Repeated so that a link left over from an earlier load shows up as a count that is too high
    // in a later one.
    for (int i = 0; i < 5; i++) {
        reload(1);
        ASSERT_EQ(thread_database().table.entries_read, 3);
        host_entry *t = named(".t");
        ASSERT_NE(t, nullptr);
        // .t, ..net1 and h1: the dropped and refused entries let go.
        const host_entry *net = named("..net1"), *h1 = named("h1");
        ASSERT_TRUE(net && h1);
        // The list is linked once for each values block and not for each entry, so the expected
        // number is that of the different blocks among the three.
        EXPECT_EQ(t->values->domain_server->linkcount, blocks_of({t, net, h1}));
        EXPECT_EQ(t->values->generic->linkcount, blocks_of({t, net, h1}));
        expect_sound_links();
    }
    // Under the sanitizer build, leak checking at exit shows that the
    // earlier loads' entries and values are gone.
}

TEST_F(Database, HostileTextsLoadSafely)
{
    std::string long_value(3000, '9');
    // Open quotes, overlong values, breaks at the end of the text, templates that take themselves,
    // and octets outside ASCII. What each one loads is left open; only the links have to be right
    // afterwards.
    std::vector<std::string> texts = {
        "h:bf=\"unterminated\n:ip=1.2.3.4\n",
        "h:bf=" + std::string(200, 'b') + ":ip=1.2.3.4\n",
        "h:ip=" + long_value + "\n",
        ".t:T1=\"" + std::string(70, 'q') + "\":\n",
        ".t:T1=" + std::string(126, 'a') + ":\n",
        ".t:bf=x\\",
        ".t:bf=x:\\",
        ".a:bf=a\n.b:tc=.a:tc=.a:tc=.b\n.c:tc=.b:tc=.c:bf@:tc=.a\n",
        ".t:tc=\"" + std::string(100, 't') + "\n",
        ".t:ha=\"0x08.00.20.01.59\":ht=\n",
        ".t:\\\n# c\n\n",
        "..net:" + std::string(2100, ':') + "ip=10.0.0.1\n",
        std::string("\x80\xff:\x01\x02:bf=\xfe\n", 12),
    };

    // And a deterministic mix of fields, breaks and quotes. Every entry name
    // starts with '.', and no letter follows an address symbol, so nothing
    // is sent to a name service.
    std::mt19937 random(4711);
    const char *symbols[] = {"bf", "bs", "cs", "ds", "gw", "ha", "hd", "hn", "ht", "ip", "sm",
                             "tc", "td", "to", "vm", "T1", "T300", "zz", "b", "ipx"};
    // The plain "=" stands three times among six, so that about half of the fields are written in
    // the usual form.
    const char *operators[] = {"=", "=", "=", "@", "", " ="};
    const char *values[] = {"10.0.0.1",  "0800200159C3", "\"q:u\"", ".t",   "/abs", "",
                            "1.2.3.4.5", "0x10",         "01.02",   "\"",   "\\",   "9999",
                            "localhost", "255.255.0.0",  "\\\n\t",  "#",    "0a.0b.0c.0d.0e.0f"};
    // vm reads any other letter as a host name, so it only gets keywords.
    const char *letter_values[] = {"auto", "rfc", "zor", "ether", "x", ".t"};
    // The order matters: vm draws from the first three only, so those have to stay the keywords it
    // knows.
    for (int round = 0; round < 300; round++) {
        std::string text;
        // Short enough that no entry is cut at the buffer's end, where the
        // rest would start an entry with an arbitrary name.
        int count = static_cast<int>(random() % 7);
        for (int e = 0; e < count; e++) {
            text += random() % 4 ? ".t" : "..net";
            int fields = static_cast<int>(random() % 9);
            for (int f = 0; f < fields; f++) {
                // About one field in five is put on a continued line, which also leaves an empty
                // field between the colons.
                text += random() % 5 ? ":" : ":\\\n\t:";
                std::string symbol = symbols[random() % std::size(symbols)];
                text += symbol;
                text += operators[random() % std::size(operators)];
                bool names_ok = symbol == "bf" || symbol == "tc" || symbol == "ht" ||
                                symbol == "vm" || symbol == "bs" || symbol == "ha";
                if (names_ok && random() % 3 == 0)
                    text += letter_values[random() % (symbol == "vm" ? 3 : std::size(letter_values))];
                else
                    text += values[random() % std::size(values)];
            }
            text += random() % 3 ? ":\n" : "\n";
        }
        texts.push_back(text);
    }

    for (const std::string &text : texts) {
        load(text);
        expect_sound_links();
        // A failed ASSERT in expect_sound_links returns only from there. This ends the test and
        // prints the text that caused it.
        if (HasFatalFailure())
            FAIL() << text;
    }
}

TEST(HostEntry, ReleaseDropsOneLinkAndFreesAtZero)
{
    // The entries are built by hand and zeroed, so each link count has to be set by the test
    // before anything is released.
    auto *shared = make_shared_string("/shared");
    auto *first = static_cast<host_entry *>(zalloc_or_die(sizeof(host_entry)));
    auto *second = static_cast<host_entry *>(zalloc_or_die(sizeof(host_entry)));
    for (host_entry *e : {first, second}) {
        // Each entry gets its own values block and both blocks point at the one string, which is
        // why its count is set to 2 below.
        own_values(e)->homedir = shared;
        e->flags |= F_homedir;
    }
    shared->linkcount = 2;
    first->linkcount = 2;
    // The first release only takes the count from 2 to 1, so the entry can still be read and the
    // string keeps both links. The second brings it to zero, frees the entry with its block and
    // takes one link from the string.
    release_host(first);
    EXPECT_EQ(first->linkcount, 1u);
    EXPECT_EQ(shared->linkcount, 2u);
    release_host(first);
    EXPECT_EQ(shared->linkcount, 1u);
    EXPECT_STREQ(second->values->homedir->text, "/shared");
    second->linkcount = 1;
    // The last link to the string goes with this entry, so neither may be read after this line.
    release_host(second);

    // Each release function takes a null pointer and does nothing.
    release_host(nullptr);
    release_string(nullptr);
    release_addr_list(nullptr);
    release_bindata(nullptr);
}

TEST(HostEntryDeathTest, ReleasingAnUnlinkedEntryIsFatal)
{
    // The threadsafe style runs the test program again for the dying statement instead of going on
    // in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto *entry = static_cast<host_entry *>(zalloc_or_die(sizeof(host_entry)));
    EXPECT_DEATH(release_host(entry), "hostptr->linkcount > 0");
    // The failure happened in the child process, so the entry here is untouched with a count of
    // zero. It needs one link before it can be released and freed.
    entry->linkcount = 1;
    release_host(entry);
}

TEST(Lookup, ClassNetmask)
{
    // The addresses stand on both sides of each class boundary: 127 and 128, 191 and 192, 223 and
    // 224.
    struct {
        const char *address;
        int result;
        const char *mask;
    } cases[] = {
        {"10.1.2.3", 0, "255.0.0.0"},        {"0.0.0.0", 0, "255.0.0.0"},
        {"127.255.255.255", 0, "255.0.0.0"}, {"128.0.0.0", 0, "255.255.0.0"},
        {"172.16.0.1", 0, "255.255.0.0"},    {"191.255.255.255", 0, "255.255.0.0"},
        {"192.0.0.0", 0, "255.255.255.0"},   {"192.168.1.1", 0, "255.255.255.0"},
        {"223.255.255.255", 0, "255.255.255.0"},
        {"224.0.0.1", -1, nullptr},          {"255.255.255.255", -1, nullptr},
    };
    for (auto &c : cases) {
        // A value no mask in the list has, so the failing cases show that the result is left as it
        // was.
        in_addr_t mask = 12345;
        EXPECT_EQ(class_netmask(ip(c.address), &mask), c.result) << c.address;
        EXPECT_EQ(mask, c.mask ? ip(c.mask) : 12345u) << c.address;
    }
}

TEST(Lookup, HostAddress)
{
    in_addr_t address = 0;
    EXPECT_EQ(lookup_host_addr("localhost", &address), 0);
    EXPECT_EQ(address, ip("127.0.0.1"));
    // Set to a known value first, since a failed lookup must not write to it.
    address = 5;
    EXPECT_EQ(lookup_host_addr("nosuchhost-corvane.invalid", &address), -1);
    EXPECT_EQ(address, 5u);
}

}  // namespace

namespace {

// The lookups and the duplicate check take shortcuts past the 257-bucket
// chains; on a database full of shared keys they must give what a walk of
// the chains gives.
TEST(LoadShortcuts, AgreeWithTheChains)
{
    std::mt19937 random(7);
    std::string text;
    struct written {
        // The last four octets of the hardware address as a number from 0 to 399.
        int hw;
        std::string ip, mask;
    };
    std::vector<written> hosts;
    for (int i = 0; i < 3000; i++) {
        // 400 hardware numbers and 4 * 3 = 12 addresses among 3000 entries, so keys repeat often
        // and the two masks decide which of them collide.
        written w{static_cast<int>(random() % 400),
                  "10." + std::to_string(random() % 4) + "." + std::to_string(random() % 3) + ".5",
                  random() % 2 ? "255.255.255.0" : "255.255.0.0"};
        char line[160];
        // For hw = 300 the address is 02000000012C. The name starts with a dot and each one is
        // used once, so the name index counts the entries themselves.
        std::snprintf(line, sizeof line, ".h%d:ht=%d:ha=0200%08X:ip=%s:sm=%s:\n", i,
                      random() % 3 ? 1 : 6, w.hw, w.ip.c_str(), w.mask.c_str());
        text += line;
        hosts.push_back(w);
    }
    debug_level = 3;
    std::string err = load(text);
    debug_level = 0;

    // Stored entries as the chains hold them: a member of hw_index collides
    // with no other member (cmp_hw_subnet), and together with the dropped
    // ones they are all that was read.
    int stored = 0;
    for (void *m = hash_Begin(thread_database().table.name_index); m; m = hash_Advance(thread_database().table.name_index))
        stored++;
    std::size_t duplicates = 0;
    for (std::size_t at = 0; (at = err.find("duplicate ", at)) != std::string::npos; at++)
        duplicates++;
    // Each entry is either stored or reported once as a duplicate; one refused for another reason
    // or dropped without a report would break the sum.
    EXPECT_EQ(stored + static_cast<int>(duplicates), 3000);
    // These bounds show that the text really holds many collisions and many entries that get past
    // them.
    EXPECT_GT(duplicates, 100u);
    EXPECT_GT(stored, 400);

    // Goes ten past the highest number written, so that keys with no entry are compared too and
    // must give null both ways.
    for (int hw = 0; hw < 410; hw++) {
        for (std::uint8_t type : {1, 6}) {
            // Only the key fields are filled in, since those are what the comparison looks at. For
            // hw = 300 the octets are 2, 0, 0, 0, 1, 44.
            host_entry probe{};
            probe.hw_type = type;
            std::uint8_t octets[6] = {2, 0, static_cast<std::uint8_t>(hw >> 24),
                                      static_cast<std::uint8_t>(hw >> 16),
                                      static_cast<std::uint8_t>(hw >> 8),
                                      static_cast<std::uint8_t>(hw)};
            std::memcpy(probe.hw_addr, octets, 6);
            void *chained = hash_Find(thread_database().table.hw_index, hash_Code(octets, 6), cmp_hw, &probe);
            // Compares pointers: where several stored entries share the key, both ways have to
            // give the same one and not just an equal one.
            EXPECT_EQ(find_by_hw(type, octets), chained) << hw;
        }
    }
    for (int a = 0; a < 5; a++)
        for (int b = 0; b < 4; b++) {
            host_entry probe{};
            // The values a = 4 and b = 3 were never written, so these addresses test the answer
            // for a missing key.
            probe.ip_addr = ip(("10." + std::to_string(a) + "." + std::to_string(b) + ".5").c_str());
            void *chained = hash_Find(thread_database().table.ip_index, hash_Code(&probe.ip_addr, 4), cmp_ip, &probe);
            EXPECT_EQ(find_by_ip(probe.ip_addr), chained);
        }
    // Every pair of stored entries under one key lies on different subnets.
    std::vector<host_entry *> in_hw;
    for (void *m = hash_Begin(thread_database().table.hw_index); m; m = hash_Advance(thread_database().table.hw_index))
        in_hw.push_back(static_cast<host_entry *>(m));
    // Takes each pair once, whatever their keys are; two members that collide would mean the
    // duplicate check had let one through.
    for (std::size_t i = 0; i < in_hw.size(); i++)
        for (std::size_t j = i + 1; j < in_hw.size(); j++)
            EXPECT_FALSE(cmp_hw_subnet(in_hw[i], in_hw[j]));
    // This test has no fixture, so it empties the table itself.
    clear_database();
}

} // namespace
