#include "corvane.h"
#include "fixtures.h"
#include "hash.h"
#include "readfile.h"
#include "tzone.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Entries built by evaluate are never stored, so nothing has counted a link to them. The count is
// set to one before release_host so that the entry is handed over as having a single remaining
// holder.
struct entry_release {
    void operator()(host_entry *entry) const
    {
        entry->linkcount = 1;
        release_host(entry);
    }
};
using entry_ptr = std::unique_ptr<host_entry, entry_release>;

// Owns the parsed entry, so it can be moved but not copied. Pointers taken from the entry are good
// only while this object lives and is not reassigned.
struct evaluated {
    int result;
    std::string err;
    entry_ptr entry;
};

// Returns the entry even when parsing fails, which lets a test inspect the fields applied before
// the error.
evaluated evaluate(const std::string &text)
{
    // Ownership is taken before parsing, so the entry is released on every way out of the
    // function.
    entry_ptr entry(static_cast<host_entry *>(zalloc_or_die(sizeof(host_entry))));
    // Google Test allows one stderr capture at a time, so this call must be paired with
    // GetCapturedStderr before evaluate runs again.
    testing::internal::CaptureStderr();
    int result = parse_entry(entry.get(), text.c_str());
    return {result, testing::internal::GetCapturedStderr(), std::move(entry)};
}

// The result is in network byte order, as the stored addresses are. Pass well-formed text only:
// inet_addr reports bad input as INADDR_NONE, which equals 255.255.255.255.
in_addr_t ip(const char *text)
{
    return inet_addr(text);
}

std::string str(const shared_string *s)
{
    return s ? s->text : "<none>";
}

// A null block and a block of length zero both give an empty vector, so a test that must tell them
// apart has to check the flag or the pointer.
std::vector<std::uint8_t> bytes_of(const shared_bindata *b)
{
    return b ? std::vector<std::uint8_t>(b->data, b->data + b->length)
             : std::vector<std::uint8_t>{};
}

// Rows are appended to a valid sa= field. That shows both that the failing symbol is the one named
// and that a refusal does not undo earlier fields.
TEST(ParseEntry, RefusalsNameEntryAndSymbol)
{
    // Small differences between rows matter. "T129=01" is refused although "T129=01:" would be hex
    // data closed by its colon, and "ha=08002001" is refused because four octets are too few for
    // the default hardware type. "ht=010" and "ht=8" both fail as types, while an unknown word
    // such as "foo" is accepted in a later test.
    struct {
        const char *fields;
        // Holds the symbol as the message prints it, not as it was typed. Generic tags are printed
        // as signed decimal numbers: T0x81 becomes T129, T4294967295 becomes T-1, and Tq, which
        // has no digits, becomes T0.
        const char *symbol;
        const char *reason;
        const char *before;  // a parser's own report that comes first
    } cases[] = {
        {"bf", "bf", "bad syntax", nullptr},
        {"bf:", "bf", "bad syntax", nullptr},
        {"bfx=a", "bf", "bad syntax", nullptr},
        {"ip =1.2.3.4", "ip", "bad syntax", nullptr},
        {"zz=1", "zz", "unknown symbol", nullptr},
        {"zz@", "zz", "unknown symbol", nullptr},
        {"a", "a", "unknown symbol", nullptr},
        {"ip=1.2.3.4:q", "q", "unknown symbol", nullptr},
        {"gw=", "gw", "bad syntax", nullptr},
        {"gw=nosuchhost-corvane.invalid", "gw", "bad syntax",
         "can not get IP addr for nosuchhost-corvane.invalid"},
        {"ip=", "ip", "bad INET address", nullptr},
        {"ip= 1.2.3.4", "ip", "bad INET address", nullptr},
        {"sm=1..2", "sm", "bad INET address", nullptr},
        {"ht=010", "ht", "bad HW address type", nullptr},
        {"ht=8", "ht", "bad HW address type", nullptr},
        {"ha=aabbccddeeff", "ha", "bad hardware address", "no lookup for HW addr type 1"},
        {"ht=ax.25:ha=0800200159C3", "ha", "bad hardware address",
         "Invalid addr type for HW addr parse"},
        {"ha=08002001", "ha", "bad hardware address", nullptr},
        {"hd=tftpboot", "hd", "bad pathname (need leading '/')", nullptr},
        {"td=", "td", "bad pathname (need leading '/')", nullptr},
        {"hd", "hd", "bad syntax", nullptr},
        {"to=east", "to", "bad longword value", nullptr},
        {"to=", "to", "bad longword value", nullptr},
        {"hn=1", "hn", "bad syntax", nullptr},
        {"tc@", "tc", "bad syntax", nullptr},
        {"tc", "tc", "bad syntax", nullptr},
        {"vm=RFC1048", "vm", "bad INET address", "can not get IP addr for RFC1048"},
        {"vm=Auto", "vm", "bad INET address", "can not get IP addr for Auto"},
        {"T129@01:", "T129", "bad syntax", nullptr},
        {"T129:", "T129", "bad syntax", nullptr},
        {"T129= 01:", "T129", "bad syntax", nullptr},
        {"T129=01", "T129", "bad syntax", nullptr},
        {"T0x81=0g:", "T129", "bad syntax", nullptr},
        {"T385=\"x\"", "T385", "bad syntax", nullptr},
        {"T4294967295=zz:", "T-1", "bad syntax", nullptr},
        {"Tq=01:", "T0", "bad syntax", nullptr},
    };
    for (auto &c : cases) {
        evaluated e = evaluate(std::string("host-1:sa=10.0.0.1:") + c.fields);
        EXPECT_EQ(e.result, -1) << c.fields;
        std::string expected = std::string("in entry named \"host-1\", symbol \"") + c.symbol +
                               "\": " + c.reason + "\n";
        // This has to be a fatal check. With shorter output the unsigned subtraction below would
        // wrap around and substr would throw.
        ASSERT_GE(e.err.size(), expected.size()) << c.fields << ": " << e.err;
        // Only the tail is compared, because a value parser may print its own report first. The
        // summary naming entry and symbol must be the last thing written.
        EXPECT_EQ(e.err.substr(e.err.size() - expected.size()), expected) << c.fields;
        if (c.before) {
            EXPECT_NE(e.err.find(c.before), std::string::npos) << c.fields << ": " << e.err;
        }
        // Fields before the failing one were applied.
        EXPECT_TRUE(has(e.entry.get(), F_boot_server)) << c.fields;
    }
}

TEST(ParseEntry, NamesEmptyFieldsAndBlanks)
{
    // Empty text is the one refusal here that prints nothing.
    EXPECT_EQ(evaluate("").result, -1);
    EXPECT_EQ(evaluate("").err, "");

    // Empty fields and fields made only of blanks are skipped, and a name with no fields after it
    // is a complete entry.
    for (const char *text : {"lonely", "lonely:", "lonely::::", "lonely:  \t:"}) {
        evaluated e = evaluate(text);
        EXPECT_EQ(e.result, 0) << text;
        EXPECT_EQ(e.err, "") << text;
        EXPECT_EQ(str(e.entry->host_name), "lonely") << text;
        // The name is stored without a flag of its own, so an entry with only a name has no flags
        // at all.
        EXPECT_EQ(e.entry->flags, 0u) << text;
    }

    // Quotes keep the colon inside the name and are not stored. Blanks before a symbol are
    // skipped, unlike a blank between symbol and "=", which is refused above.
    evaluated e = evaluate("\"odd:name\"  ::  ip=1.2.3.4: \t sm=255.0.0.0:");
    ASSERT_EQ(e.result, 0) << e.err;
    EXPECT_EQ(str(e.entry->host_name), "odd:name");
    EXPECT_EQ(e.entry->ip_addr, ip("1.2.3.4"));
    EXPECT_EQ(e.entry->values->subnet_mask, ip("255.0.0.0"));

    // The message names the entry as written in its first field.
    e = evaluate("  spaced name  :zz=1");
    // Leading blanks stay in the reported name and trailing ones are dropped.
    EXPECT_NE(e.err.find("in entry named \"  spaced name\", symbol \"zz\": unknown symbol"),
              std::string::npos)
        << e.err;
}

// Rows hold fields that must parse without any output, each with a check on the resulting entry.
// Several rows repeat a symbol to show that the later field wins.
TEST(ParseEntry, ValuesOfEachKind)
{
    // Must be set before the rows run, because "to=auto" takes its value from this variable.
    local_time_offset = 3600;
    using check = std::function<void(const host_entry *)>;
    struct {
        const char *fields;
        check expect;
    } cases[] = {
        {"bf=boot:bf=second", [](auto *h) { EXPECT_EQ(str(h->values->bootfile), "second"); }},
        {"bf=", [](auto *h) {
             // An empty file name is a value: the flag is set and the string exists. "td="
             // differs, as an empty directory is refused.
             EXPECT_TRUE(has(h, F_bootfile));
             EXPECT_EQ(str(h->values->bootfile), "");
         }},
        {"bf=x:bf@", [](auto *h) {
             // The "@" form both clears the flag and drops the string.
             EXPECT_FALSE(has(h, F_bootfile));
             EXPECT_EQ(h->values->bootfile, nullptr);
         }},
        {"rp=\"/a:b\":dn=lab.example:df=/d:ef=/e", [](auto *h) {
             EXPECT_EQ(str(h->values->root_path), "/a:b");
             EXPECT_EQ(str(h->values->domain_name), "lab.example");
             EXPECT_EQ(str(h->values->dump_file), "/d");
             EXPECT_EQ(str(h->values->exten_file), "/e");
         }},
        {"hd=/tftpboot:td=/srv:hd@", [](auto *h) {
             EXPECT_FALSE(has(h, F_homedir));
             EXPECT_EQ(str(h->values->tftpdir), "/srv");
         }},
        {"gw=10.0.0.1, 10.0.0.2 10.0.0.3:ts=localhost", [](auto *h) {
             // Commas and blanks both separate addresses. The fatal form leaves this lambda before
             // the gateway pointer is used, while the loop continues with the next row.
             ASSERT_TRUE(has(h, F_gateway));
             EXPECT_EQ(h->values->gateway->addrcount, 3u);
             EXPECT_EQ(h->values->gateway->addr[2], ip("10.0.0.3"));
             EXPECT_EQ(h->values->time_server->addr[0], ip("127.0.0.1"));
         }},
        {"ds=1.1.1.1:ds=2.2.2.2:ns=3.3.3.3:ns@", [](auto *h) {
             // A second list replaces the first instead of adding to it, hence a count of one.
             EXPECT_EQ(h->values->domain_server->addrcount, 1u);
             EXPECT_EQ(h->values->domain_server->addr[0], ip("2.2.2.2"));
             EXPECT_FALSE(has(h, F_name_server));
             EXPECT_EQ(h->values->name_server, nullptr);
         }},
        {"sa=10.1:sw=0x0a000002:ra=10.0.0.3:sm=255.255.255.0", [](auto *h) {
             EXPECT_EQ(h->values->boot_server, ip("10.0.0.1"));
             EXPECT_EQ(h->values->swap_server, ip("10.0.0.2"));
             EXPECT_EQ(h->values->reply_address, ip("10.0.0.3"));
             EXPECT_EQ(h->values->subnet_mask, ip("255.255.255.0"));
             EXPECT_TRUE(has(h, F_boot_server | F_swap_server));
         }},
        {"ip=1.2.3.4:ip@", [](auto *h) { EXPECT_FALSE(has(h, F_ip_addr)); }},
        {"bs=1200", [](auto *h) {
             EXPECT_TRUE(has(h, F_boot_size));
             EXPECT_FALSE(has(h, F_boot_size_auto));
             EXPECT_EQ(h->values->boot_size, 1200);
         }},
        {"bs=automatic", [](auto *h) { EXPECT_TRUE(has(h, F_boot_size | F_boot_size_auto)); }},
        {"bs", [](auto *h) {
             // A bare "bs" means the same as "bs=auto".
             EXPECT_TRUE(has(h, F_boot_size));
             EXPECT_TRUE(has(h, F_boot_size_auto));
         }},
        {"bs=auto:bs=7", [](auto *h) {
             // A number has to clear the automatic flag, or the explicit size and the flag would
             // contradict each other.
             EXPECT_FALSE(has(h, F_boot_size_auto));
             EXPECT_EQ(h->values->boot_size, 7);
         }},
        {"bs:bs@", [](auto *h) {
             EXPECT_FALSE(has(h, F_boot_size));
             EXPECT_TRUE(has(h, F_boot_size_auto));  // left as it was
         }},
        {"bs=", [](auto *h) { EXPECT_EQ(h->values->boot_size, 0); }},
        {"hn", [](auto *h) { EXPECT_EQ(h->flags & (F_hn_set | F_hn_send), F_hn_set | F_hn_send); }},
        {"hn:hn@", [](auto *h) { EXPECT_EQ(h->flags & (F_hn_set | F_hn_send), 0u); }},
        {"ht=ether", [](auto *h) { EXPECT_EQ(h->hw_type, 1); }},
        {"ht=Token-Ring", [](auto *h) { EXPECT_EQ(h->hw_type, 6); }},
        {"ht=0x6", [](auto *h) { EXPECT_EQ(h->hw_type, 6); }},
        {"ht=ETHER3", [](auto *h) { EXPECT_EQ(h->hw_type, 2); }},
        {"ht=ax.25", [](auto *h) { EXPECT_EQ(h->hw_type, 3); }},
        {"ht=ppp", [](auto *h) { EXPECT_EQ(h->hw_type, 0); }},
        {"ht=foo", [](auto *h) {
             // An unknown type name is not an error. It gives type 0 with the flag set, so the
             // type still counts as chosen.
             EXPECT_TRUE(has(h, F_hw_type));
             EXPECT_EQ(h->hw_type, 0);
         }},
        {"ha=0800200159C3", [](auto *h) {
             // With no ht before it, ha assumes type 1 and sets the type flag as well, which later
             // keeps a template from changing the type.
             EXPECT_TRUE(has(h, F_hw_type | F_hw_addr));
             EXPECT_EQ(h->hw_type, 1);
             const std::uint8_t want[6] = {0x08, 0x00, 0x20, 0x01, 0x59, 0xc3};
             EXPECT_EQ(std::memcmp(h->hw_addr, want, 6), 0);
         }},
        {"ht=pronet:ha=2A", [](auto *h) {
             // The type read earlier decides how many digits are needed: for type 4 the single
             // octet 2A is enough.
             EXPECT_EQ(h->hw_type, 4);
             EXPECT_EQ(h->hw_addr[0], 0x2a);
         }},
        // ht after ha changes the type, not the octets already read.
        {"ha=0800200159C3:ht=pronet", [](auto *h) {
             EXPECT_EQ(h->hw_type, 4);
             EXPECT_EQ(h->hw_addr[5], 0xc3);
         }},
        {"ha=0800200159C3:ha@", [](auto *h) {
             // Removing the address keeps the type that ha set on its own.
             EXPECT_FALSE(has(h, F_hw_addr));
             EXPECT_TRUE(has(h, F_hw_type));
         }},
        {"to=auto", [](auto *h) { EXPECT_EQ(h->values->time_offset, 3600); }},
        {"to=-18000", [](auto *h) { EXPECT_EQ(h->values->time_offset, -18000); }},
        {"to= +25x", [](auto *h) { EXPECT_EQ(h->values->time_offset, 25); }},
        {"to=5:to@", [](auto *h) { EXPECT_FALSE(has(h, F_time_offset)); }},
        {"vm=auto", [](auto *h) { EXPECT_FALSE(has(h, F_vendor_magic)); }},
        {"vm=rfc1048:vm=auto", [](auto *h) { EXPECT_FALSE(has(h, F_vendor_magic)); }},
        {"vm=rfc", [](auto *h) { EXPECT_EQ(std::memcmp(h->values->vendor_magic, vm_rfc1048, 4), 0); }},
        {"vm=zor", [](auto *h) { EXPECT_EQ(std::memcmp(h->values->vendor_magic, vm_zor, 4), 0); }},
        {"vm=99.130.83.99", [](auto *h) {
             // A dotted value is stored as its four octets in order, so this spelling gives the
             // same bytes as the rfc1048 keyword.
             EXPECT_TRUE(has(h, F_vendor_magic));
             EXPECT_EQ(std::memcmp(h->values->vendor_magic, vm_rfc1048, 4), 0);
         }},
        {"T129=\"abc\":T0x81=01:T385=02:T1 =:", [](auto *h) {
             // Options are appended as tag, length and data, even when the tag repeats. The quoted
             // string counts its final null, so "abc" has length 4. Tag 385 is cut to one byte,
             // 385 - 256 = 129, and "T1 =:" gives length 0. The total is 6 + 3 + 3 + 2 = 14 bytes.
             EXPECT_TRUE(has(h, F_generic));
             EXPECT_EQ(bytes_of(h->values->generic), (std::vector<std::uint8_t>{
                                                 129, 4, 'a', 'b', 'c', 0, 129, 1, 1, 129, 1, 2,
                                                 1, 0}));
             EXPECT_EQ(h->values->generic->linkcount, 1u);
         }},
    };
    for (auto &c : cases) {
        evaluated e = evaluate(std::string("h:") + c.fields);
        // Fatal, since the checks follow pointers that a failed parse may not have filled in.
        ASSERT_EQ(e.result, 0) << c.fields << ": " << e.err;
        EXPECT_EQ(e.err, "") << c.fields;
        // Makes failures inside the lambda name the row they came from.
        SCOPED_TRACE(c.fields);
        c.expect(e.entry.get());
    }
}

// ---------------------------------------------------------------------------
// Templates, evaluated through the loader so that earlier entries are stored.

class Templates : public testing::Test {
  protected:
    // Runs after a fatal assertion too, so templates from one test cannot be found by the next.
    // Entry pointers must not be kept beyond the test body.
    void TearDown() override { clear_database(); }
};

// Places fields on both sides of tc= to show that the position decides: a template fills gaps at
// the moment tc= is read, and later fields then override it.
TEST_F(Templates, FillOnlyWhatIsMissingAndShareValues)
{
    std::string err = load(".t:bf=tb:hd=/th:gw=1.1.1.1:sm=255.255.0.0:to=60:sa=9.9.9.9:"
                           "ht=ieee802:vm=zor:ip=5.5.5.5:ha=0a0b0c0d0e0f:sw=8.8.8.8:"
                           "ra=7.7.7.7:T200=01:\n"
                           "a:bf=own:tc=.t:gw=2.2.2.2:ip=10.0.0.1:\n"
                           "b:sa@:tc=.t:sw@:ip=10.0.0.2:\n");
    ASSERT_EQ(err, "") << err;
    host_entry *t = named(".t"), *a = named("a"), *b = named("b");
    ASSERT_TRUE(t && a && b);

    // Set before tc stays; set after tc replaces the inherited value.
    EXPECT_EQ(str(a->values->bootfile), "own");
    EXPECT_EQ(a->values->gateway->addr[0], ip("2.2.2.2"));
    // Equal pointers show that b refers to the template's string itself, not to a copy of the
    // text.
    EXPECT_EQ(b->values->bootfile, t->values->bootfile);
    EXPECT_EQ(b->values->gateway, t->values->gateway);
    EXPECT_EQ(t->values->bootfile->linkcount, blocks_of({t, b}));  // .t and b
    // Host a is left out of this list and the one above because it set its own gateway and boot
    // file. It is included below for values it inherited.
    EXPECT_EQ(t->values->gateway->linkcount, blocks_of({t, b}));
    EXPECT_EQ(t->values->homedir->linkcount, blocks_of({t, a, b}));
    EXPECT_EQ(t->values->generic->linkcount, blocks_of({t, a, b}));
    // a set values of its own: its block is a copy, the template's unchanged.
    EXPECT_NE(a->values, t->values);
    EXPECT_EQ(str(t->values->bootfile), "tb");
    EXPECT_EQ(a->values->homedir, t->values->homedir);

    // Copies: type, mask, offset, magic, servers.
    for (host_entry *h : {a, b}) {
        EXPECT_EQ(h->hw_type, 6);
        EXPECT_EQ(h->values->subnet_mask, ip("255.255.0.0"));
        EXPECT_EQ(h->values->time_offset, 60);
        EXPECT_EQ(std::memcmp(h->values->vendor_magic, vm_zor, 4), 0);
        EXPECT_EQ(h->values->reply_address, ip("7.7.7.7"));
        // Hardware and IP addresses belong to one host only.
        EXPECT_FALSE(has(h, F_hw_addr));
    }
    EXPECT_EQ(a->ip_addr, ip("10.0.0.1"));
    // Removal before tc lets the template's value in; after tc drops it.
    EXPECT_EQ(b->values->boot_server, ip("9.9.9.9"));
    EXPECT_FALSE(has(b, F_swap_server));
    // Removing sw in b does not reach a, although both took the value from the same template.
    EXPECT_TRUE(has(a, F_swap_server));
}

// Hosts that set nothing before tc= take the template's values as one block;
// what a host sets, before tc= or after it, stays its own.
TEST_F(Templates, HostsOfOneTemplateShareOneBlockUntilTheySetAValue)
{
    std::string err = load(".t:bf=tb:sm=255.255.0.0:to=60:\n"
                           "a:tc=.t:ip=10.0.0.1\n"
                           "b:sa@:tc=.t:ip=10.0.0.2\n"
                           "c:tc=.t:bf=own:ip=10.0.0.3\n"
                           "d:hn:tc=.t:ip=10.0.0.4\n"
                           "e:to=5:tc=.t:ip=10.0.0.5\n"
                           "f:ht=ieee802:tc=.t:ip=10.0.0.6\n"
                           ".t:tc=.t:to=120:\n"
                           "g:tc=.t:ip=10.0.0.7\n"
                           "h:tc=.t:ip=10.0.0.8\n");
    ASSERT_EQ(err, "") << err;
    host_entry *t = find_by_name(".t");
    host_entry *old = nullptr;
    for (void *m = hash_Begin(thread_database().table.name_index); m; m = hash_Advance(thread_database().table.name_index))
        if (m != t && std::strcmp(static_cast<host_entry *>(m)->host_name->text, ".t") == 0)
            old = static_cast<host_entry *>(m);
    host_entry *a = named("a"), *b = named("b"), *c = named("c"), *d = named("d"),
               *e = named("e"), *f = named("f"), *g = named("g"), *h = named("h");
    ASSERT_TRUE(t && old && a && b && c && d && e && f && g && h);

    for (host_entry *x : {a, b, d, f})
        EXPECT_EQ(x->values, old->values) << x->host_name->text;
    EXPECT_EQ(old->values->linkcount, 5u);
    EXPECT_EQ(str(old->values->bootfile), "tb");
    EXPECT_EQ(old->values->time_offset, 60);
    EXPECT_EQ(a->flags, b->flags);
    EXPECT_TRUE(has(d, F_hn_set) && !has(a, F_hn_set));
    EXPECT_EQ(f->hw_type, 6);
    EXPECT_EQ(a->hw_type, 0);
    // Set after tc=: a copy of its own, the others unchanged.
    EXPECT_NE(c->values, old->values);
    EXPECT_EQ(str(c->values->bootfile), "own");
    EXPECT_EQ(c->values->time_offset, 60);
    // Set before tc=: kept, and the rest taken from the template.
    EXPECT_EQ(e->values->time_offset, 5);
    EXPECT_EQ(e->values->bootfile, old->values->bootfile);
    EXPECT_EQ(e->values->subnet_mask, ip("255.255.0.0"));
    // The template read again gives its new values.
    EXPECT_EQ(g->values, t->values);
    EXPECT_EQ(h->values, t->values);
    EXPECT_EQ(h->values->time_offset, 120);
    EXPECT_EQ(t->values->linkcount, 3u);
}

TEST_F(Templates, LookupRulesAndMissingTemplates)
{
    // Templates are found only among entries already stored. That rules out an entry naming
    // itself, one that comes later, and one whose own evaluation failed.
    std::string err = load(".t:bf=first\n"
                           ".t:bf=second\n"
                           "a:tc=.t:ip=10.0.0.1\n"
                           "b:tc=.T:bf=kept:ip=10.0.0.2\n"
                           "self:tc=self:hd=/x:ip=10.0.0.3\n"
                           "c:tc=later:ip=10.0.0.4\n"
                           "later:bf=l:ip=10.0.0.5\n"
                           "bad:bf=x:zz=1\n"
                           "d:tc=bad:ip=10.0.0.6\n");
    EXPECT_EQ(str(named("a")->values->bootfile), "second");  // the newest of equal names
    // Name lookup is case-sensitive, so .T does not find .t.
    EXPECT_NE(err.find("can't find tc=\".T\""), std::string::npos) << err;
    EXPECT_NE(err.find("can't find tc=\"self\""), std::string::npos) << err;
    EXPECT_NE(err.find("can't find tc=\"later\""), std::string::npos) << err;
    EXPECT_NE(err.find("can't find tc=\"bad\""), std::string::npos) << err;
    // Evaluation goes on after a missing template.
    EXPECT_EQ(str(named("b")->values->bootfile), "kept");
    EXPECT_EQ(str(named("self")->values->homedir), "/x");
    // The template named by c was stored only afterwards, and c is not completed later.
    EXPECT_FALSE(has(named("c"), F_bootfile));
    // A refused entry is not stored at all, not even with the fields read before the error.
    EXPECT_EQ(named("bad"), nullptr);
}

// Checks settings that depend on each other, where the order of tc= and the entry's own fields
// changes the result.
TEST_F(Templates, OrderOfHwAddrFlagsAndGenerics)
{
    std::string err = load(".p:ht=pronet:hn:bs:T1=01:\n"
                           ".n:bs=12:hn@:\n"
                           "x:tc=.p:ha=2A:ip=10.0.0.1\n"
                           "y:ha=0800200159C3:tc=.p:ip=10.0.0.2\n"
                           "z:tc=.p:T2=02:ip=10.0.0.3\n"
                           "w:bs=auto:tc=.n:ip=10.0.0.4\n"
                           "v:tc=.n:tc=.p:ip=10.0.0.5\n"
                           "u:tc=.p:bs=5:tc=.p:ip=10.0.0.6\n"
                           "t:bs:bs@:tc=.n:ip=10.0.0.7\n");
    ASSERT_EQ(err, "") << err;
    host_entry *p = named(".p"), *x = named("x"), *y = named("y"), *z = named("z"),
               *w = named("w"), *v = named("v"), *u = named("u"), *t = named("t");
    // tc before ha: the template's type governs the parse.
    EXPECT_EQ(x->hw_type, 4);
    // Under the default type the single octet 2A would be refused as too short, so this passes
    // only because tc= came first.
    EXPECT_EQ(x->hw_addr[0], 0x2a);
    // Here ha came first and fixed type 1, so the template's type 4 is not taken.
    EXPECT_EQ(y->hw_type, 1);
    EXPECT_EQ(y->hw_addr[5], 0xc3);

    EXPECT_EQ(x->flags & (F_hn_set | F_hn_send), F_hn_set | F_hn_send);
    EXPECT_TRUE(has(x, F_boot_size_auto));

    // Own generic options go after the inherited ones in a new block.
    EXPECT_EQ(bytes_of(z->values->generic), (std::vector<std::uint8_t>{1, 1, 1, 2, 1, 2}));
    // The inherited bytes 1,1,1 and z's own 2,1,2 are joined in a separate block. Appending in
    // place would have changed the option data of every sharer.
    EXPECT_EQ(bytes_of(p->values->generic), (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_NE(z->values->generic, p->values->generic);
    EXPECT_EQ(z->values->generic->linkcount, 1u);
    // .p, x, y, v, u share the block; z let go of its link.
    EXPECT_EQ(p->values->generic->linkcount, blocks_of({p, x, y, v, u}));

    // The entry's own bs stands.
    EXPECT_TRUE(has(w, F_boot_size_auto));
    // The size 12 from .n is not taken either, since the automatic setting already counts as a
    // size.
    EXPECT_EQ(w->values->boot_size, 0);
    // Several tc fill in turn: .n's number first, then .p's hn (hn@ left
    // .n without hn_set, so it gave nothing).
    EXPECT_EQ(v->values->boot_size, 12);
    // Once .n has supplied a size, the automatic setting in .p no longer applies.
    EXPECT_FALSE(has(v, F_boot_size_auto));
    EXPECT_EQ(v->flags & (F_hn_set | F_hn_send), F_hn_set | F_hn_send);
    EXPECT_TRUE(has(v, F_generic));
    // Without its boot_size flag the entry takes the template's auto flag too.
    EXPECT_EQ(t->values->boot_size, 12);
    // "bs:bs@" leaves the automatic flag behind without a size. Taking 12 from .n must clear that
    // leftover flag.
    EXPECT_FALSE(has(t, F_boot_size_auto));
    EXPECT_EQ(u->values->boot_size, 5);
    // The second tc=.p must not bring back the automatic flag that bs=5 cleared.
    EXPECT_FALSE(has(u, F_boot_size_auto));
}

TEST_F(Templates, NestedTemplatesPassOnWhatTheyInherited)
{
    std::string err = load(".a:ds=1.1.1.1:dn=one\n"
                           ".b:tc=.a:dn=two\n"
                           ".c:tc=.b:bf=c\n"
                           "h:tc=.c:ip=10.0.0.1\n");
    ASSERT_EQ(err, "") << err;
    host_entry *a = named(".a"), *h = named("h");
    // The same address block is reached through three levels of tc=, because a template hands on
    // its inherited values along with its own.
    EXPECT_EQ(h->values->domain_server, a->values->domain_server);
    EXPECT_EQ(a->values->domain_server->linkcount, 4u);
    EXPECT_EQ(str(h->values->domain_name), "two");
    // Setting dn after tc= made .b drop its link to "one", so only .a still holds that string.
    EXPECT_EQ(a->values->domain_name->linkcount, 1u);
    EXPECT_EQ(str(h->values->bootfile), "c");
}

}  // namespace
