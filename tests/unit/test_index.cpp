// The exact-key indexes on a large table: what tc= and the name, address and
// hardware lookups find must be what a walk of the 257-bucket chains finds.

#include "corvane.h"
#include "fixtures.h"
#include "hash.h"
#include "readfile.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int table_entries = 200000;
constexpr int template_names = 500;

host_entry *chained_by_name(const std::string &name)
{
    return static_cast<host_entry *>(
        hash_Find(thread_database().table.name_index, hash_Code(name.data(), name.size()), cmp_name, name.c_str()));
}

in_addr_t address_of_host(int i)
{
    return htonl(0x0a000000u + static_cast<std::uint32_t>(i));
}

std::size_t count_of(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at++)
        n++;
    return n;
}

struct expected_host {
    int index;
    int serial;  // line of the newest definition of its template when it was read
    int first;   // the template name's number, which its first definition gives as bs
};

// Templates are defined again and again, each new definition taking the one
// before it with tc= of its own name; hosts name a template read earlier.
// Names that differ only in case and templates read after the host that
// names them must never be taken.
TEST(NameIndex, TemplatesAreTheNewestEarlierEntryOfTheirNameInALargeTable)
{
    std::mt19937 random(15);
    std::string text;
    std::vector<int> newest(template_names, -1);
    std::vector<expected_host> hosts;
    int late = 0;
    char line[160];
    for (int i = 0; i < table_entries; i++) {
        const int k = (i / 100) % template_names;
        if (i % 100 == 0) {
            if (newest[k] < 0)
                std::snprintf(line, sizeof line, ".t%d:bs=%d:to=%d:\n", k, k, i);
            else
                std::snprintf(line, sizeof line, ".t%d:tc=.t%d:to=%d:\n", k, k, i);
            newest[k] = i;
        } else if (i % 100 == 50) {
            std::snprintf(line, sizeof line, ".T%d:bs=999:to=-1:\n", k);
        } else if (i % 1000 == 77) {
            std::snprintf(line, sizeof line, "h%d:tc=.late%d:ip=%s:\n", i, i,
                          inet_ntoa(in_addr{address_of_host(i)}));
            late++;
        } else if (i % 1000 == 78) {
            std::snprintf(line, sizeof line, ".late%d:to=-2:\n", i - 1);
        } else {
            const int defined = std::min(template_names, i / 100 + 1);
            const int t = static_cast<int>(random() % static_cast<unsigned>(defined));
            std::snprintf(line, sizeof line, "h%d:tc=.t%d:ha=02%010X:ip=%s:\n", i, t, i,
                          inet_ntoa(in_addr{address_of_host(i)}));
            hosts.push_back({i, newest[t], t});
        }
        text += line;
    }

    const std::string err = load(text);
    EXPECT_EQ(count_of(err, "can't find tc="), static_cast<std::size_t>(late)) << err.substr(0, 400);
    EXPECT_EQ(thread_database().table.entries_read, table_entries);

    for (const expected_host &h : hosts) {
        const std::string name = std::string("h").append(std::to_string(h.index));
        const host_entry *e = find_by_name(name.c_str());
        ASSERT_NE(e, nullptr) << name;
        ASSERT_EQ(find_by_ip(address_of_host(h.index)), e) << name;
        ASSERT_TRUE(has(e, F_time_offset) && has(e, F_boot_size)) << name;
        ASSERT_EQ(e->values->time_offset, h.serial) << name;
        ASSERT_EQ(e->values->boot_size, h.first) << name;
        const std::uint8_t octets[6] = {2,
                                        0,
                                        static_cast<std::uint8_t>(h.index >> 24),
                                        static_cast<std::uint8_t>(h.index >> 16),
                                        static_cast<std::uint8_t>(h.index >> 8),
                                        static_cast<std::uint8_t>(h.index)};
        ASSERT_EQ(find_by_hw(1, octets), e) << name;
    }

    // After the load each name gives the newest entry, as the chain walk does.
    std::vector<std::string> names = {"nosuch", ".t", ".late"};
    for (int k = 0; k < template_names; k++) {
        names.push_back(".t" + std::to_string(k));
        names.push_back(".T" + std::to_string(k));
    }
    for (int i = 77; i < table_entries; i += 1000)
        names.push_back(".late" + std::to_string(i));
    for (std::size_t h = 0; h < hosts.size(); h += 97)
        names.push_back(std::string("h").append(std::to_string(hosts[h].index)));
    for (const std::string &name : names)
        ASSERT_EQ(find_by_name(name.c_str()), chained_by_name(name)) << name;
    EXPECT_EQ(find_by_name(".t3")->values->time_offset, newest[3]);
    clear_database();
}

// Equal texts and address lists that entries write out themselves share one
// value, with one link for each entry that holds it once the load is over;
// values only the reader held (replaced, or taken by an entry that was then
// refused) go.
TEST(Interning, EqualTextsWrittenByEntriesShareOneValue)
{
    const std::string err = load("a:bf=boot.img:hd=/srv:gw=10.1.0.1 10.1.0.2:ip=10.0.0.1:\n"
                                 "b:bf=boot.img:hd=/srv:gw=10.1.0.1,10.1.0.2:ip=10.0.0.2:\n"
                                 "c:bf=other.img:bf=boot.img:gw=10.1.0.2 10.1.0.1:ip=10.0.0.3:\n"
                                 "d:bf=only-here:hd=relative:ip=10.0.0.4:\n"
                                 "e:bf=boot.img:bf@:ip=10.0.0.5:\n");
    EXPECT_NE(err.find("bad pathname"), std::string::npos) << err;
    const host_entry *a = find_by_name("a");
    const host_entry *b = find_by_name("b");
    const host_entry *c = find_by_name("c");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(find_by_name("d"), nullptr);
    EXPECT_EQ(a->values->bootfile, b->values->bootfile);
    EXPECT_EQ(a->values->bootfile, c->values->bootfile);
    EXPECT_EQ(a->values->bootfile->linkcount, blocks_of({a, b, c}));
    EXPECT_EQ(a->values->homedir, b->values->homedir);
    EXPECT_EQ(a->values->homedir->linkcount, blocks_of({a, b}));
    // So are equal address lists; the order of the addresses is part of one.
    EXPECT_EQ(a->values->gateway, b->values->gateway);
    EXPECT_EQ(a->values->gateway->linkcount, blocks_of({a, b}));
    EXPECT_NE(a->values->gateway, c->values->gateway);
    EXPECT_EQ(c->values->gateway->addr[0], inet_addr("10.1.0.2"));
    // Entries with equal values hold one values block between them.
    EXPECT_EQ(a->values, b->values);
    EXPECT_EQ(a->values->linkcount, 2u);
    EXPECT_NE(a->values, c->values);
    EXPECT_STREQ(a->values->bootfile->text, "boot.img");
    EXPECT_FALSE(has(find_by_name("e"), F_bootfile));
    // Names are never shared: an entry's name is its own.
    EXPECT_EQ(a->host_name->linkcount, 1u);
    clear_database();
}

}  // namespace
