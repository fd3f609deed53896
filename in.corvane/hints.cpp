// Hints for the configuration checker, about the usual slips of a
// configuration text.

#include "hints.h"

#include "entry_text.h"
#include "report.h"
#include "scanner.h"
#include "value_parsers.h"
#include "values.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Words written for a symbol, and the symbol meant; a word one letter off a
// symbol is found without this table.
constexpr struct {
    // Kept in lower case: symbol_meant lowers only the typed word before it compares.
    std::string_view word;
    const char *symbol;
} symbol_words[] = {
    {"mac", "ha"},      {"hw", "ha"},      {"hwaddr", "ha"},    {"ether", "ha"},
    {"addr", "ip"},     {"ipaddr", "ip"},  {"mask", "sm"},      {"netmask", "sm"},
    {"subnet", "sm"},   {"router", "gw"},  {"gateway", "gw"},   {"dns", "ds"},
    {"file", "bf"},     {"bootfile", "bf"}, {"filename", "bf"}, {"home", "hd"},
    {"homedir", "hd"},  {"domain", "dn"},  {"hostname", "hn"},  {"name", "hn"},
    {"template", "tc"}, {"server", "sa"},  {"siaddr", "sa"},    {"tftpdir", "td"},
    {"root", "rp"},     {"type", "ht"},    {"magic", "vm"},
};

bool is_hex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A hardware address written with ':' between its octets, as most tools
// print one: its length at text, or 0.
std::size_t colon_address_length(const char *text)
{
    // Each turn takes one or two hex digits as an octet, and a colon is stepped over only when a
    // hex digit follows it. In "00:1a:2b:ip=" the third colon is followed by "i", so the walk
    // stops there with three groups and the length is 8.
    const char *p = text;
    int groups = 0;
    for (;;) {
        if (!is_hex(p[0]))
            break;
        p += is_hex(p[1]) ? 2 : 1;
        groups++;
        if (*p != ':' || !is_hex(p[1]))
            break;
        p++;
    }
    // One group alone is no address with colons: "001a2b" stops after "00", as no colon follows,
    // and gives 0.
    return groups >= 2 && (*p == '\0' || *p == ':') ? static_cast<std::size_t>(p - text) : 0;
}

void hint(const char *format, ...) __attribute__((format(printf, 1, 2)));
void hint(const char *format, ...)
{
    // Formatted here and handed on through "%s", so that a percent sign in the configuration text
    // is not read as a format again; a longer text is cut to the buffer.
    char text[report_buffer_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_report_as(report_kind::hint, 6, "%s", text);
}

}  // namespace

void hint_at_refusal(int result, const char **cursor)
{
    const char *at = symbol_being_read_at();
    if (!at)
        return;
    // The tests run left to right, so a text that ends early is not read past its end.
    if (result == SYM_BAD_HW_ADDR && at[0] && at[1] && at[2] == '=') {
        const char *value = at + 3;
        // The cursor is left on the colon or the end that closed the address, so reading goes on
        // with the field after it.
        if (std::size_t length = colon_address_length(value)) {
            std::string dotted(value, length);
            std::replace(dotted.begin(), dotted.end(), ':', '.');
            hint("\":\" ends a field: write the address as %s or without separators", dotted.c_str());
            *cursor = value + length;
        }
        return;
    }
    if (result == SYM_BAD_INET && address_refused_as_cut()) {
        // Cleared once used, or the next bad address would get this hint whatever was wrong with
        // it.
        address_refused_as_cut() = false;
        hint("a part is too large for its place: each part of a dotted quad is 0 to 255");
        return;
    }
    if (result != SYM_UNKNOWN && result != SYM_BAD_SYNTAX)
        return;
    std::size_t n = 0;
    // The end of the text is not alphanumeric, so it stops the walk as well as the limit does.
    while (n < shown_text && (std::isalnum(static_cast<unsigned char>(at[n])) || at[n] == '_'))
        n++;
    const std::string_view word(at, n);
    std::string_view value;
    // The value runs to the next colon or the end; symbol_meant needs it to tell whether a mask
    // was written.
    if (at[n] == '=') {
        const char *end = at + n + 1;
        while (*end && *end != ':')
            end++;
        value = std::string_view(at + n + 1, static_cast<std::size_t>(end - at - n - 1));
    }
    if (const char *meant = symbol_meant(word, value))
        hint("\"%.*s\" is no symbol: did you mean \"%s\"?", static_cast<int>(word.size()),
             word.data(), meant);
}

void warn_stray_line(const char *name)
{
    if (!reader_warnings)
        return;
    // The first two characters are tested before the third, so an empty or one-letter name is not
    // read past its end.
    const bool symbol_like = name[0] && name[1] && (name[2] == '=' || name[2] == '@') &&
                             symbol_field(name[0], name[1]);
    // An ordinary name ends here without a word; an empty one goes on to the warning.
    if (name[0] && !symbol_like)
        return;
    if (name[0])
        warn("", "the line starts with a symbol");
    else
        warn("", "an entry without a name: the line starts with a symbol");
    hint("is the backslash missing at the end of the line before it?");
}

namespace {

// A value written as a subnet mask: a dotted quad of leading one bits.
bool looks_like_mask(std::string_view value)
{
    // The longest dotted quad has 15 characters, one less than INET_ADDRSTRLEN, which counts the
    // terminator.
    in_addr address;
    if (value.size() >= INET_ADDRSTRLEN ||
        inet_pton(AF_INET, std::string(value).c_str(), &address) != 1)
        return false;
    const std::uint32_t zeros = ~ntohl(address.s_addr);
    return (zeros & (zeros + 1)) == 0 && zeros != 0xffffffffu;
}

}  // namespace

const char *symbol_meant(std::string_view word, std::string_view value)
{
    // The table goes first, so a word listed there is settled before any guess by letters. Only
    // this comparison ignores case.
    for (const auto &row : symbol_words)
        if (word.size() == row.word.size() &&
            std::equal(word.begin(), word.end(), row.word.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return row.symbol;
    // One letter too many, or two letters swapped: "ipp", "pi"; failing
    // that, one letter changed: "gq". Where the value shows what is meant
    // (a mask), that decides.
    const char *found = nullptr, *changed = nullptr;
    int matches = 0, changes = 0;
    const bool mask = looks_like_mask(value);
    for (const host_field &row : host_fields) {
        if (!is_symbol_row(row))
            continue;
        const std::string_view symbol(row.symbol);
        bool near = false;
        if (word.size() == 3)
            for (std::size_t drop = 0; drop < 3; drop++) {
                // "ipp" gives "pp", "ip" and "ip" in turn; the flag makes the two hits on "ip"
                // count as one match for the row.
                std::string rest(word);
                rest.erase(drop, 1);
                near = near || rest == symbol;
            }
        if (word.size() == 2)
            near = word[0] == symbol[1] && word[1] == symbol[0];
        // True when exactly one of the two places agrees: "gq" and "gw" share the "g" only. The
        // word itself agrees in both places and is not counted.
        const bool one_changed = word.size() == 2 && symbol.size() == 2 &&
                                 (word[0] == symbol[0]) != (word[1] == symbol[1]);
        // Returned at once, before ties are counted: "sn" is one letter from both "sm" and "hn",
        // and only the mask after it tells them apart.
        if (mask && (near || one_changed) && row.kind == field_kind::address &&
            row.tag == tag_subnet_mask)
            return row.symbol;
        // A symbol of two equal letters is its own swap, so the word itself must be kept out.
        if (near && symbol != word) {
            found = row.symbol;
            matches++;
        }
        if (one_changed) {
            changed = row.symbol;
            changes++;
        }
    }
    // A dropped or swapped letter outranks a changed one, even when it ends in a tie; a tie gives
    // nullptr and so no hint.
    if (matches)
        return matches == 1 ? found : nullptr;
    return changes == 1 ? changed : nullptr;
}
