#include "corvane.h"
#include "fixtures.h"
#include "readfile.h"
#include "report.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// All entries scan_entry cuts from text, offering `capacity` octets each.
std::vector<std::string> scan_all(const std::string &text, std::size_t capacity = entry_buffer_size)
{
    std::FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (text.empty())
        stream = std::fopen("/dev/null", "r");
    std::vector<std::string> entries;
    thread_database().scan_next_line = 1;
    std::vector<char> buffer(capacity + 8, '\x7f');
    for (;;) {
        std::size_t size = capacity;
        scan_entry(stream, buffer.data(), &size);
        EXPECT_EQ(buffer[size], '\0');
        EXPECT_EQ(buffer[capacity], '\x7f') << "wrote past the buffer";
        if (size == 0)
            break;
        entries.emplace_back(buffer.data(), size);
    }
    std::fclose(stream);
    return entries;
}

using entries = std::vector<std::string>;

// Outside of continuations a backslash drops out and the character behind it is stored. That
// explains "d:\\\r\ne": the carriage return is the escaped character, and the newline after it
// ends the entry as usual.
TEST(ScanEntry, CutsTextIntoEntries)
{
    struct {
        const char *text;
        entries expected;
    } cases[] = {
        {"", {}},
        {"# only a comment\n\n   \t\n# another\n", {}},
        {"a:b\nc:d", {"a:b", "c:d"}},
        // The usual continuation layout yields two colons.
        {"name:\\\n\t:ip=10.0.0.1:\n", {"name::ip=10.0.0.1:"}},
        // Blank and comment lines after a continuation are skipped.
        {"h:\\\n\n# note\n  \n\t:bf=x:\nnext\n", {"h::bf=x:", "next"}},
        // A '#' that is not first on its line is an ordinary character.
        {"h:T1=\"a#b\":x#y\n", {"h:T1=\"a#b\":x#y"}},
        // Backslash-newline not after ':' stores the newline; the next
        // line's leading blanks stay.
        {"h:bf=a\\\n  b\nz", {"h:bf=a\n  b", "z"}},
        // A quoted string may run over a newline.
        {"h:bf=\"a\nb\":c\nz", {"h:bf=\"a\nb\":c", "z"}},
        // Escapes: the backslash goes, the character stays (quotes too).
        {"h:bf=\\\"x\\\\:T1=\"q\\\"r\"\n", {"h:bf=\"x\\:T1=\"q\"r\""}},
        // Blanks after ':' go; blanks before it and inside values stay.
        {"h :  bf = a b :\t:x\n", {"h :bf = a b ::x"}},
        // After ':' a quote, ':' or '#' is ordinary.
        {"h:#c:\"d\n", {"h:#c:\"d"}},
        // Carriage returns: stored in text, dropped after ':', and a
        // backslash before one is no continuation.
        {"a:b\r\nc:\r\nd:\\\r\ne\r\n", {"a:b\r", "c:", "d:\r", "e\r"}},
        // Ends of file inside quotes, after a backslash, inside a comment.
        {"h:\"open", {"h:\"open"}},
        {"h:x\\", {"h:x"}},
        {"h:\\", {"h:"}},
        {"h:\"q\\", {"h:\"q"}},
        {"h\n# unterminated comment", {"h"}},
        // A lone backslash at the start of an entry ends the file.
        {"\\", {}},
    };
    for (auto &c : cases)
        EXPECT_EQ(scan_all(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ScanEntry, AnEntryTooLongIsCutReportedAndReadToItsEnd)
{
    struct {
        std::string text;
        // Counts the NUL: 8 octets hold 7 characters, so "abcdefg" fits without a report and
        // "abcdefghij" is cut.
        std::size_t capacity;
        // The cut entries fill the buffer but for the NUL: "h::" and 2044 characters make 2047,
        // and the 4 characters up to the quote and 11 more make 15 of 16.
        entries expected;
        std::string report;
    } cases[] = {
        {"abcdefghij\nk\n", 8, {"abcdefg", "k"}, "entry too long at line 1"},
        {"abcdefg\nk\n", 8, {"abcdefg", "k"}, ""},
        {"abc", 1, {}, ""},
        // The tail goes on over continuation lines and inside quotes; none
        // of it becomes an entry of its own.
        {"#\nh:\\\n\t:" + std::string(3000, 'x') + ":\\\n\tevil:ip=1.2.3.4:\nnext\n",
         entry_buffer_size, {"h::" + std::string(2044, 'x'), "next"}, "entry too long at line 2"},
        {"q:a\"" + std::string(40, 'y') + "\nevil:ip=1.2.3.4\"\nnext\n", 16,
         {"q:a\"" + std::string(11, 'y'), "next"}, "entry too long at line 1"},
    };
    for (auto &c : cases) {
        log_report_stderr(1);
        // The lambda captures nothing, so what it uses needs static storage. The values are
        // assigned below, since an initializer would run in the first round only.
        static std::string text;
        static std::size_t capacity;
        static entries got;
        text = c.text;
        capacity = c.capacity;
        std::string err =
            capture_stderr([](void *) { got = scan_all(text, capacity); }, nullptr);
        EXPECT_EQ(got, c.expected) << c.text;
        if (c.report.empty())
            EXPECT_EQ(err, "") << c.text;
        else
            EXPECT_NE(err.find("error(3):  " + c.report + "\n"), std::string::npos) << err;
    }
}

TEST(ScanEntry, RemembersTheLineEachEntryStarts)
{
    const std::string text = "# head\n\na:\\\n\t:b:\n\n  c\n";
    std::FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    thread_database().scan_next_line = 1;
    char buffer[64];
    std::vector<int> lines;
    for (;;) {
        std::size_t size = sizeof buffer;
        scan_entry(stream, buffer, &size);
        if (size == 0)
            break;
        lines.push_back(thread_database().scan_entry_line);
    }
    std::fclose(stream);
    EXPECT_EQ(lines, (std::vector<int>{3, 6}));
}

struct taken {
    std::string text;
    std::string rest;
};

// Runs take_string on a buffer with 4 guard octets behind it, and returns the text together with
// what the cursor has left.
taken take(const char *input, std::size_t capacity)
{
    const char *cursor = input;
    std::vector<char> buffer(capacity + 4, '\x7f');
    std::size_t size = capacity;
    char *end = take_string(&cursor, buffer.data(), &size);
    // The length is told twice, by size and by the returned pointer just past the text. Both have
    // to agree, also after trailing blanks were cut off.
    EXPECT_EQ(end, buffer.data() + size);
    EXPECT_EQ(buffer[capacity], '\x7f') << "wrote past the buffer";
    return {std::string(buffer.data(), size), cursor};
}

TEST(TakeString, QuotesEscapesBlanksAndCapacity)
{
    // Trailing blanks are cut even when they stood inside quotes, while leading ones stay. When
    // the buffer is full the cursor stays on the first character that did not fit: "abcdef" with
    // capacity 4 gives "abc" and leaves "def", unlike scan_entry, which reads an entry that is too
    // long to its end.
    struct {
        const char *input;
        std::size_t capacity;
        const char *text;
        const char *rest;
    } cases[] = {
        {"abc:def", 80, "abc", ":def"},
        {"\"a:b\":x", 80, "a:b", ":x"},
        {"a\\:b:x", 80, "a:b", ":x"},
        {"a\\\"b", 80, "a\"b", ""},
        {"a\\", 80, "a", ""},
        {"  lead and trail  \t:", 80, "  lead and trail", ":"},
        {"\"quoted blanks   \":", 80, "quoted blanks", ":"},
        {"\"unterminated: still", 80, "unterminated: still", ""},
        {"abcdef", 4, "abc", "def"},
        {"", 80, "", ""},
    };
    for (auto &c : cases) {
        taken t = take(c.input, c.capacity);
        EXPECT_EQ(t.text, c.text) << c.input;
        EXPECT_EQ(t.rest, c.rest) << c.input;
    }
    std::string hundred(100, 'v');
    taken t = take(hundred.c_str(), 80);
    EXPECT_EQ(t.text, std::string(79, 'v'));
    // 79 characters and the NUL fill the 80 octets, which leaves 21 of the 100 unread.
    EXPECT_EQ(t.rest.size(), 21u);
}

TEST(TakeSharedString, HoldsAtMost79Characters)
{
    std::string value(100, 's');
    const char *cursor = value.c_str();
    shared_string *s = take_shared_string(&cursor);
    // The caller gets the one link there is and gives it back with release_string.
    EXPECT_EQ(s->linkcount, 1u);
    EXPECT_EQ(std::string(s->text), std::string(79, 's'));
    release_string(s);
    const char *empty = ":";
    // An empty value yields a string object holding "", not a null pointer.
    s = take_shared_string(&empty);
    EXPECT_STREQ(s->text, "");
    release_string(s);
}

TEST(TakeNumber, BasesAndStop)
{
    struct {
        const char *input;
        std::uint32_t value;
        // Reading stops at the first character that does not belong to the number. A value of 0
        // alone does not show that a number was there: "0" moves the cursor, "-5" leaves it in
        // place. Values that are too large wrap modulo 2^32, so 4294967297 gives 1 and 0xffffffff1
        // loses its top digit.
        const char *rest;
    } cases[] = {
        {"0x1F", 31, ""}, {"017", 15, ""},   {"09", 9, ""},          {"x10", 16, ""},
        {"12ab", 12, "ab"}, {"", 0, ""},     {"-5", 0, "-5"},        {"0", 0, ""},
        {"0X", 0, ""},      {"4294967297", 1, ""}, {"0xffffffff1", 0xfffffff1u, ""},
    };
    for (auto &c : cases) {
        const char *cursor = c.input;
        EXPECT_EQ(take_number(&cursor), c.value) << c.input;
        EXPECT_STREQ(cursor, c.rest) << c.input;
    }
}

TEST(TakeInetAddress, NumericForms)
{
    struct {
        const char *input;
        int result;
        const char *address;
        const char *rest;
    } cases[] = {
        {"10.1", 0, "10.0.0.1", ""},
        {"10.1.2", 0, "10.1.0.2", ""},
        {"1.2.3.256", 0, "1.2.3.0", ""},
        {"0x0a.010.0.1", 0, "10.8.0.1", ""},
        {"167772161", 0, "10.0.0.1", ""},
        {"1.2.3.4 rest", 0, "1.2.3.4", " rest"},
        {"1.2.3.4:", 0, "1.2.3.4", ":"},
        {"1.0x10000", 0, "1.1.0.0", ""},  // p2 keeps its low 24 bits
        {"1.2.3.4.5", -1, nullptr, nullptr},
        {"1..2", -1, nullptr, nullptr},
        {"1.", -1, nullptr, nullptr},
        {" 1.2.3.4", -1, nullptr, nullptr},
        {"", -1, nullptr, nullptr},
        {":", -1, nullptr, nullptr},
    };
    for (auto &c : cases) {
        const char *cursor = c.input;
        // A value that a failing call must leave alone; it is checked in the else branch.
        in_addr_t address = 0xdeadbeef;
        EXPECT_EQ(take_inet_address(&cursor, &address), c.result) << c.input;
        if (c.result == 0) {
            in_addr expected{};
            // The address column holds plain dotted decimal, so inet_aton supplies the
            // network-order value without using the shorthand forms under test.
            inet_aton(c.address, &expected);
            EXPECT_EQ(address, expected.s_addr) << c.input;
            EXPECT_STREQ(cursor, c.rest) << c.input;
        } else {
            EXPECT_EQ(address, 0xdeadbeefu) << c.input;
        }
    }
}

TEST(TakeInetAddress, HostNames)
{
    const char *cursor = "localhost:x";
    in_addr_t address = 0;
    // Goes through the system's resolver, so the machine running the tests must know localhost as
    // 127.0.0.1.
    EXPECT_EQ(take_inet_address(&cursor, &address), 0);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(cursor, ":x");

    testing::internal::CaptureStderr();
    // The top-level domain .invalid is reserved and does not resolve, which makes the failure
    // dependable.
    cursor = "nosuchhost-corvane.invalid,1.2.3.4";
    address = 7;
    EXPECT_LT(take_inet_address(&cursor, &address), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("can not get IP addr for nosuchhost-corvane.invalid"), std::string::npos);
    EXPECT_EQ(address, 7u);
    // Even on failure the cursor has moved past the name, while the address keeps its old value.
    EXPECT_STREQ(cursor, ",1.2.3.4");

    // A name longer than the 79-character buffer is cut there.
    std::string long_name(100, 'n');
    cursor = long_name.c_str();
    testing::internal::CaptureStderr();
    take_inet_address(&cursor, &address);
    err = testing::internal::GetCapturedStderr();
    // The name is cut at 79 characters and the cursor stops right there, with the other 21 still
    // ahead of it.
    EXPECT_EQ(cursor, long_name.c_str() + 79);
    EXPECT_NE(err.find("for " + std::string(79, 'n')), std::string::npos);
}

// Reads a list and returns its addresses as text. Stderr is captured in any case and handed over
// if err is given. A null list comes back as an empty vector.
std::vector<std::string> list_of(const char *input, std::string *err = nullptr)
{
    const char *cursor = input;
    testing::internal::CaptureStderr();
    in_addr_list *list = take_address_list(&cursor);
    std::string text = testing::internal::GetCapturedStderr();
    if (err)
        *err = text;
    std::vector<std::string> out;
    if (!list)
        return out;
    EXPECT_EQ(list->linkcount, 1u);
    // inet_ntoa returns a static buffer, so the text has to be copied into the vector before the
    // next call overwrites it.
    for (std::uint32_t i = 0; i < list->addrcount; i++)
        out.push_back(inet_ntoa(in_addr{list->addr[i]}));
    release_addr_list(list);
    return out;
}

TEST(TakeAddressList, SeparatorsLimitsAndFailures)
{
    EXPECT_EQ(list_of("10.0.0.1, 10.0.0.2 10.0.0.3"),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(list_of(",,1.1.1.1,,:2.2.2.2"), std::vector<std::string>{"1.1.1.1"});
    EXPECT_TRUE(list_of("").empty());
    // A failure at the first element ends the reading and no list is made; the good address behind
    // it is not tried.
    EXPECT_TRUE(list_of("nosuchhost-corvane.invalid 1.2.3.4").empty());
    EXPECT_TRUE(list_of("-1.2.3.4").empty());

    std::string seventeen;
    for (int i = 1; i <= 17; i++)
        seventeen += "10.0.0." + std::to_string(i) + " ";
    auto got = list_of(seventeen.c_str());
    // The limit is 16: the seventeenth address is left out and the others are kept.
    ASSERT_EQ(got.size(), max_addresses);
    EXPECT_EQ(got.back(), "10.0.0.16");

    std::string err;
    EXPECT_EQ(list_of("10.0.0.1 nosuchhost-corvane.invalid 10.0.0.3", &err),
              std::vector<std::string>{"10.0.0.1"});
    EXPECT_NE(err.find("can not get IP addr for nosuchhost-corvane.invalid"), std::string::npos);
}

TEST(TakeHexOctet, ExactlyTwoDigits)
{
    struct {
        const char *input;
        int result;
        std::uint8_t octet;
        const char *rest;
    } cases[] = {
        {"c3", 0, 0xc3, ""}, {"0xAB.", 0, 0xab, "."}, {"0X0a", 0, 0x0a, ""},
        {"08", 0, 0x08, ""}, {"1", -1, 0, nullptr},    {"0x", -1, 0, nullptr},
        {"g1", -1, 0, nullptr}, {"", -1, 0, nullptr},
    };
    for (auto &c : cases) {
        const char *cursor = c.input;
        // Differs from the expected octets, so a failing call that wrote to it would be noticed.
        std::uint8_t octet = 0x55;
        EXPECT_EQ(take_hex_octet(&cursor, &octet), c.result) << c.input;
        if (c.result == 0) {
            EXPECT_EQ(octet, c.octet) << c.input;
            EXPECT_STREQ(cursor, c.rest) << c.input;
        } else {
            EXPECT_EQ(octet, 0x55) << c.input;
        }
    }
}

TEST(TakeHwAddress, EthernetFormsAndRefusals)
{
    const std::uint8_t alpha[6] = {0x08, 0x00, 0x20, 0x01, 0x59, 0xc3};
    // For type 1 six octets are read and the rest is left: the trailing FF and the ":rest" do not
    // change the result.
    for (const char *input : {"08.00.20.01.59.C3", "0800200159C3", "0x0800200159c3",
                              "0800200159C3FF", "08.00.20.01.59.C3:rest"}) {
        const char *cursor = input;
        const std::uint8_t *octets = take_hw_address(&cursor, 1);
        ASSERT_NE(octets, nullptr) << input;
        EXPECT_EQ(std::memcmp(octets, alpha, 6), 0) << input;
    }

    // Text that begins with a letter and fits the host name rules ends in the lookup message
    // instead of being read as hex, as "aabbccddeeff" shows. Types 0, 3 and 8 are refused although
    // the digits are good. A null message means that stderr is not checked for that case.
    struct {
        const char *input;
        int type;
        const char *message;
    } refused[] = {
        {"0800200159", 1, nullptr},
        {"aabbccddeeff", 1, "no lookup for HW addr type 1"},
        {"AA.BB.CC.DD.EE.FF", 6, "no lookup for HW addr type 6"},
        {"0800200159C3", 3, "Invalid addr type for HW addr parse"},
        {"0800200159C3", 0, "Invalid addr type for HW addr parse"},
        {"0800200159C3", 8, "Invalid addr type for HW addr parse"},
        {"", 1, nullptr},
    };
    for (auto &c : refused) {
        const char *cursor = c.input;
        testing::internal::CaptureStderr();
        EXPECT_EQ(take_hw_address(&cursor, c.type), nullptr) << c.input;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.input << ": " << err;
        }
    }

    // One-octet types read one octet.
    const char *cursor = "2A";
    const std::uint8_t *octets = take_hw_address(&cursor, 4);
    ASSERT_NE(octets, nullptr);
    EXPECT_EQ(octets[0], 0x2a);
}

// Runs append_generic for tag 129 on a block that already holds the octets in before, or on a null
// block if there are none, and returns the octets the block holds afterwards.
std::vector<std::uint8_t> generic_of(const char *value, int *result,
                                     std::vector<std::uint8_t> before = {})
{
    shared_bindata *block = nullptr;
    if (!before.empty()) {
        // The data sits directly behind the header in the same allocation, so the size is the sum
        // of both.
        block = static_cast<shared_bindata *>(zalloc_or_die(sizeof(shared_bindata) + before.size()));
        block->linkcount = 1;
        block->length = static_cast<std::uint32_t>(before.size());
        std::memcpy(block->data, before.data(), before.size());
    }
    shared_bindata *old = block;
    const char *cursor = value;
    *result = append_generic(&cursor, &block, 129);
    std::vector<std::uint8_t> out;
    if (*result == 0) {
        EXPECT_EQ(block->linkcount, 1u);
        // Success puts a new block in place of the old one, so old serves for comparison and is
        // not read again. After a refusal the caller's pointer must be unchanged.
        EXPECT_NE(block, old);
    } else {
        EXPECT_EQ(block, old);
    }
    if (block)
        out.assign(block->data, block->data + block->length);
    // Comes after the copy into out, because the octets live in the block.
    release_bindata(block);
    return out;
}

TEST(AppendGeneric, Encodings)
{
    using bytes = std::vector<std::uint8_t>;
    std::string hex62, hex63;
    for (int i = 0; i < 62; i++)
        hex62 += "ab";
    // Has to be built before the ':' is added to hex62 below, or the colon would stand in the
    // middle of the digits.
    hex63 = hex62 + "ab";
    std::string text60 = std::string("\"") + std::string(60, 't') + "\":";
    std::string text61 = std::string("\"") + std::string(61, 't') + "\":";
    // The ':' is part of a valid value: "0102" and "\"abc\"" are refused just because it is
    // missing.
    hex62 += ":";
    hex63 += ":";

    struct {
        const char *value;
        int result;
        // Tag, length and value as stored. A quoted value gets a NUL that counts in its length, so
        // "abc" has length 4 and an empty quoted string length 1. Refused values give an empty
        // vector, as no block was made.
        bytes data;
    } cases[] = {
        {"\"abc\":", 0, {129, 4, 'a', 'b', 'c', 0}},
        {"01.02.0x03:", 0, {129, 3, 1, 2, 3}},
        {"010203:", 0, {129, 3, 1, 2, 3}},
        {":", 0, {129, 0}},
        {"\"\":", 0, {129, 1, 0}},
        {"\"a:b\":", 0, {129, 4, 'a', ':', 'b', 0}},
        {"0102", -1, {}},
        {"\"abc\"", -1, {}},
        {"01.0g:", -1, {}},
        {" 01:", -1, {}},
        {hex63.c_str(), -1, {}},
        {text61.c_str(), -1, {}},
    };
    for (auto &c : cases) {
        int result;
        EXPECT_EQ(generic_of(c.value, &result), c.data) << c.value;
        EXPECT_EQ(result, c.result) << c.value;
    }
    int result;
    bytes got = generic_of(hex62.c_str(), &result);
    EXPECT_EQ(result, 0);
    // 62 octets are the most a hex value may have; with tag and length that makes 64.
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got[1], 62);
    got = generic_of(text60.c_str(), &result);
    EXPECT_EQ(result, 0);
    // 60 characters are the most for a quoted value: with the NUL the length is 61, with tag and
    // length 63 octets.
    ASSERT_EQ(got.size(), 63u);
    EXPECT_EQ(got[1], 61);
    EXPECT_EQ(got[62], 0);

    // Options accumulate; a refused one leaves the block as it was.
    EXPECT_EQ(generic_of("05:", &result, {1, 1, 9}), (bytes{1, 1, 9, 129, 1, 5}));
    EXPECT_EQ(generic_of("05", &result, {1, 1, 9}), (bytes{1, 1, 9}));
    EXPECT_EQ(result, -1);
}

TEST(IsHostName, Labels)
{
    for (const char *yes : {"a", "a-b.c", "alpha", "Host1.Example-2.org", "a.b.c.d"})
        EXPECT_TRUE(is_host_name(yes)) << yes;
    // A label must begin with a letter and must not be empty or end in '-'; underscores and blanks
    // are not allowed. Hex addresses that begin with a digit are therefore not taken for names.
    for (const char *no : {"", "a-.b", "-a", "1a", "a..b", "a.", ".a", "..net10", "a_b",
                           "a b", "0800200159C3", "a.1b"})
        EXPECT_FALSE(is_host_name(no)) << no;
}

TEST(CursorHelpers, NextFieldSkipBlanksFoldLower)
{
    const char *cursor = "ab\"c:d\":e";
    // Moves just past the next ':', or to the end of the text if there is none.
    next_field(&cursor);
    EXPECT_STREQ(cursor, "d\":e");  // quotes are not looked at
    next_field(&cursor);
    EXPECT_STREQ(cursor, "e");
    next_field(&cursor);
    EXPECT_STREQ(cursor, "");
    // Called again at the end, it must stay on the NUL and not step over it.
    next_field(&cursor);
    EXPECT_STREQ(cursor, "");

    cursor = " \t\r\nx ";
    // Carriage return and newline count as blanks here, along with space and tab. Blanks behind
    // the text are not touched.
    skip_blanks(&cursor);
    EXPECT_STREQ(cursor, "x ");
    cursor = "   ";
    skip_blanks(&cursor);
    EXPECT_STREQ(cursor, "");

    char text[] = "Token-Ring AX.25 \xc4";
    fold_lower(text);
    // The octet 0xC4 must come through unchanged, though in Latin-1 it is a capital letter with a
    // lower-case form.
    EXPECT_STREQ(text, "token-ring ax.25 \xc4");
}

}  // namespace
