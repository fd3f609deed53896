/*
 * Turns the text of a boot-rule field into one packed block, and finds in such a block the first
 * rule that a client matches. take_boot_rules splits the text, has take_selector translate the
 * words before the '=' into class bits and an architecture mask, and appends the rules one after
 * another. next_boot_rule reads them back, and both the choice for a client and the search for
 * rules that can never match walk the block through it from offset 0. Writer and reader share the
 * layout by fixed offsets, so they must change together.
 */
#include "netboot.h"

#include "report.h"
#include "rfc1048.h"
#include "values.h"
#include "wire.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <string>

// clang-format off
const arch_name arch_names[arch_name_count] = {
    {"bios",        1ull << 0},
    {"efi-ia32",    1ull << 6},
    {"efi-x64",     1ull << 7 | 1ull << 9},  // firmware sends either
    {"efi-arm32",   1ull << 10},
    {"efi-arm64",   1ull << 11},
    {"http-ia32",   1ull << 15},
    {"http-x64",    1ull << 16},
    {"http-arm32",  1ull << 18},
    {"http-arm64",  1ull << 19},
    {"efi-riscv64", 1ull << 27},
};
// clang-format on

namespace {

// Layout of one stored rule: classes, flags, the architecture codes (eight
// octets, host order), the server, then the selector and the file, each
// after its length.
constexpr std::size_t rule_head = 1 + 1 + 8 + 4;
// Bits of the flags octet. With rule_any_arch set the stored mask is 0 and is not consulted.
constexpr std::uint8_t rule_any_arch = 1, rule_has_server = 2;

struct selector_word {
    const char *word;
    std::uint8_t classes;
};
// Selectors are lower-cased before they are compared, so the words here must be in lower case.
constexpr selector_word class_words[] = {
    {"ipxe", class_ipxe},
    {"http", class_http},
    {"pxe", class_pxe},
};

}  // namespace

// Start with an offset of 0; each success moves it to the next rule, and at the end both offset
// and rule are left alone. The selector and file are views into the block, so the rule is good
// only as long as the block is. The block must be laid out as take_boot_rules writes it.
bool next_boot_rule(const shared_bindata *rules, std::size_t *offset, boot_rule *rule)
{
    if (!rules)
        return false;
    const std::uint8_t *p = rules->data + *offset;
    const std::uint8_t *end = rules->data + rules->length;
    // The smallest rule is the 14 octets of the head and two length octets, 16 in all. After the
    // last rule 0 octets are left, which ends the walk.
    if (end - p < static_cast<std::ptrdiff_t>(rule_head + 2))
        return false;
    rule->classes = p[0];
    rule->any_arch = (p[1] & rule_any_arch) != 0;
    rule->has_server = (p[1] & rule_has_server) != 0;
    // Copied out because rules have varying lengths, so the mask may lie at an address not aligned
    // for a 64-bit read.
    std::memcpy(&rule->arch, p + 2, sizeof rule->arch);
    std::memcpy(&rule->server, p + 10, sizeof rule->server);
    p += rule_head;
    std::size_t n = *p++;
    rule->selector = {reinterpret_cast<const char *>(p), n};
    p += n;
    n = *p++;
    rule->file = {reinterpret_cast<const char *>(p), n};
    p += n;
    *offset = static_cast<std::size_t>(p - rules->data);
    return true;
}

// The client must have all the classes the rule asks for, and may have more; a rule with no class
// asks for none.
bool rule_matches(const boot_rule &rule, const boot_client &client)
{
    if ((client.classes & rule.classes) != rule.classes)
        return false;
    if (rule.any_arch)
        return true;
    // The range is tested before the shift, as shifting by the mask's width or more is undefined.
    // A client with code 9 matches efi-x64, whose mask has bits 7 and 9; one that sent no
    // architecture matches only rules for any.
    return client.has_arch && client.arch <= max_arch_code && (rule.arch >> client.arch & 1);
}

// The first match in stored order wins, so narrow rules belong before broad ones. Without a match,
// chosen is not touched.
bool choose_boot_rule(const shared_bindata *rules, const boot_client &client, boot_rule *chosen)
{
    std::size_t offset = 0;
    boot_rule rule;
    while (next_boot_rule(rules, &offset, &rule))
        if (rule_matches(rule, client)) {
            *chosen = rule;
            return true;
        }
    return false;
}

namespace {

// Every request that matches later matches earlier too.
bool covers(const boot_rule &earlier, const boot_rule &later)
{
    // The mask test asks that no code of the later rule be absent from the earlier: bits 7 and 9
    // cover bit 7 alone, not the reverse. Classes are demands, so there the earlier rule must have
    // no demand the later lacks: ipxe covers ipxe+http.
    bool arch = earlier.any_arch || (!later.any_arch && (later.arch & ~earlier.arch) == 0);
    return arch && (earlier.classes & ~later.classes) == 0;
}

}  // namespace

// True when the rule's architecture mask is empty or a single earlier rule covers it. An index
// past the last rule gives false.
bool rule_never_matches(const shared_bindata *rules, std::size_t index)
{
    std::size_t offset = 0;
    // The first is the rule asked about, the second each earlier one in turn.
    boot_rule rule[2];
    std::size_t i = 0;
    // Find the rule itself first.
    for (; i <= index; i++)
        if (!next_boot_rule(rules, &offset, &rule[0]))
            return false;
    if (!rule[0].any_arch && rule[0].arch == 0)
        return true;
    offset = 0;
    // The walk stops short of the rule itself, which would cover itself.
    for (i = 0; i < index && next_boot_rule(rules, &offset, &rule[1]); i++)
        if (covers(rule[1], rule[0]))
            return true;
    return false;
}

// Looks only at the scheme: one or more letters, digits, '+', '-' or '.' before the first "://".
// What follows is not examined.
bool is_boot_url(std::string_view file)
{
    std::size_t colon = file.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return false;
    // The cast matters because isalnum is undefined for the negative values a plain char may hold.
    for (char c : file.substr(0, colon))
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return false;
    return true;
}

namespace {

// Other names for an architecture, and the part of a name they stand for.
constexpr struct {
    // The pairs are applied in order, each to the result of the one before, so x86_64 must precede
    // x86, or it would become ia32_64.
    std::string_view other, ours;
} arch_synonyms[] = {
    {"amd64", "x64"}, {"x86_64", "x64"}, {"x86-64", "x64"}, {"aarch64", "arm64"},
    {"i386", "ia32"}, {"i686", "ia32"},  {"x86", "ia32"},   {"uefi", "efi"},
    {"arm", "arm32"},
};

// What is wrong with a selector word: the name nearest to it, by meaning
// ("amd64" is "x64") and then by spelling, and, as the hint, the names
// there are.
std::string unknown_selector_text(std::string_view word)
{
    std::string meant(word);
    // The search goes on after the text put in, so "arm" is not found again inside its own
    // replacement "arm32", which would never end.
    for (const auto &s : arch_synonyms)
        for (std::size_t at = meant.find(s.other); at != std::string::npos;
             at = meant.find(s.other, at + s.ours.size()))
            meant.replace(at, s.other.size(), s.ours);
    std::string names, nearest;
    // A name must be strictly nearer than this: a word of 7 letters allows 3 changes. On a tie the
    // name considered first stays.
    std::size_t best = word.size() / 2 + 1;  // nearer than that is no hint
    auto consider = [&](const char *name) {
        names.append(names.empty() ? "" : ", ").append(name);
        const std::size_t distance = edit_distance(meant, name);
        if (distance < best) {
            best = distance;
            nearest = name;
        }
    };
    for (const arch_name &a : arch_names)
        consider(a.name);
    for (const selector_word &c : class_words)
        consider(c.word);
    std::string text = "\"";
    text.append(word).append("\" is no architecture or class name");
    if (!nearest.empty())
        text.append(": did you mean \"").append(nearest).append("\"?");
    return text.append("\nnames: ").append(names);
}

// Reads one selector into the rule's head; false with a message for a word
// that is neither an architecture nor a class.
bool take_selector(std::string_view text, std::uint8_t *head, std::string &problem)
{
    bool any_arch = true;
    // Starts with all bits set, and each architecture word narrows it: efi-x64+9 leaves bit 9,
    // while bios+efi-x64 leaves none and can match nobody.
    std::uint64_t arch = ~0ull;
    std::uint8_t classes = 0;
    bool known = true;
    while (!text.empty()) {
        std::size_t plus = text.find('+');
        std::string_view word = text.substr(0, plus);
        text = plus == std::string_view::npos ? std::string_view{} : text.substr(plus + 1);
        std::uint64_t codes = 0;
        bool found = false;
        for (const selector_word &c : class_words)
            if (word == c.word) {
                classes |= c.classes;
                found = true;
            }
        // Class words leave any_arch as it is, so "ipxe" alone holds for any architecture.
        if (found)
            continue;
        for (const arch_name &a : arch_names)
            if (word == a.name) {
                codes = a.codes;
                found = true;
            }
        // A plain number is taken as an architecture code. Five digits at most keep stoul from
        // overflowing; a code above max_arch_code counts as known but has an empty mask.
        if (!found && !word.empty() && word.find_first_not_of("0123456789") == word.npos &&
            word.size() <= 5) {
            unsigned code = static_cast<unsigned>(std::stoul(std::string(word)));
            codes = code <= max_arch_code ? 1ull << code : 0;
            found = true;
        }
        if (!found) {
            if (known)
                problem = unknown_selector_text(word);
            known = false;
        }
        // An unknown word comes here too, with no codes, so a misspelt selector matches nobody
        // instead of everybody.
        any_arch = false;
        arch &= codes;
    }
    head[0] = classes;
    // Overwrites the whole flags octet, which is why the caller sets the server flag again
    // afterwards.
    head[1] = any_arch ? rule_any_arch : 0;
    if (any_arch)
        arch = 0;
    std::memcpy(head + 2, &arch, sizeof arch);
    return known;
}

}  // namespace

// Returns -1 for no rules, too many, a missing '=' with text on both sides, or an overlong part.
// The slot then keeps its old block, but the cursor has already moved to the end of the field.
// Unknown names and rules that cannot match bring warnings, not failure.
int take_boot_rules(const char **cursor, shared_bindata **slot, rule_warning_fn warn_fn)
{
    // The field's text with one level of quotes and escapes taken away, as
    // for any text value; rules are separated by blanks or commas.
    std::string text;
    const char *p = *cursor;
    bool quoting = false;
    // A colon ends the field unless it is quoted or escaped, so a URL needs one or the other. The
    // quotes are gone before the rules are split, so they do not keep a blank from separating
    // rules.
    while (*p && (quoting || *p != ':')) {
        if (*p == '"') {
            quoting = !quoting;
            p++;
            continue;
        }
        if (*p == '\\' && p[1])
            p++;
        text += *p++;
    }
    *cursor = p;

    std::string block;
    std::size_t count = 0;
    std::uint64_t unknown_rules = 0;  // bit n: rule n has a word told of already
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t begin = text.find_first_not_of(" \t\n,", at);
        if (begin == std::string::npos)
            break;
        std::size_t end = text.find_first_of(" \t\n,", begin);
        if (end == std::string::npos)
            end = text.size();
        at = end;
        // Tested only when another rule has been found, so exactly max_boot_rules are accepted.
        // That limit must not pass 64, the bits of unknown_rules.
        if (count == max_boot_rules)
            return -1;
        std::string rule = text.substr(begin, end - begin);
        // The first '=' divides the rule, so the file may contain more of them.
        std::size_t equals = rule.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == rule.size())
            return -1;
        std::string selector = rule.substr(0, equals);
        std::string file = rule.substr(equals + 1);
        // Only the selector is lower-cased; file names keep their case.
        for (char &c : selector)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::uint8_t head[rule_head] = {};
        // A boot server after the last '@', where it is a dotted quad.
        std::size_t mark = file.rfind('@');
        in_addr server{};
        if (mark != std::string::npos && mark > 0 &&
            inet_pton(AF_INET, file.c_str() + mark + 1, &server) == 1) {
            head[1] |= rule_has_server;
            // Cut only once the address has been read, so an '@' followed by anything else stays
            // in the file name.
            file.resize(mark);
        }
        // Each length is stored in one octet, so neither limit may exceed 255.
        if (selector.size() > boot_selector_max || file.size() > boot_file_max)
            return -1;
        std::string problem;
        const std::uint8_t server_flag = head[1];
        bool known = take_selector(selector, head, problem);
        head[1] |= server_flag;
        // The address stays in network order, as inet_pton gave it; offset 10 follows the two
        // single octets and the eight of the mask.
        std::memcpy(head + 10, &server.s_addr, sizeof server.s_addr);
        block.append(reinterpret_cast<const char *>(head), sizeof head);
        block += static_cast<char>(selector.size());
        block += selector;
        block += static_cast<char>(file.size());
        block += file;
        if (!known && warn_fn) {
            warn_fn(selector.c_str(), problem.c_str());
            unknown_rules |= 1ull << count;
        }
        count++;
    }
    if (count == 0)
        return -1;
    auto *made = static_cast<shared_bindata *>(zalloc_or_die(sizeof(shared_bindata) + block.size()));
    made->linkcount = 1;
    made->length = static_cast<std::uint32_t>(block.size());
    std::memcpy(made->data, block.data(), block.size());
    // The old block is let go only after the new one is complete, so the failures above cost the
    // slot nothing.
    release_bindata(*slot);
    *slot = made;
    // Rules shadowed by an earlier one, or asking for two architectures;
    // a rule already told of for an unknown name is not told of again.
    if (warn_fn) {
        // A second walk, over the finished block, as rule_never_matches finds rules by their index
        // in it.
        std::size_t offset = 0;
        boot_rule rule;
        for (std::size_t i = 0; next_boot_rule(made, &offset, &rule); i++) {
            bool unknown = (unknown_rules >> i & 1) != 0;
            if (unknown || !rule_never_matches(made, i))
                continue;
            std::string selector(rule.selector);
            std::string message = "rule \"" + selector + "=" + std::string(rule.file) +
                                  "\" can never match: " +
                                  (!rule.any_arch && rule.arch == 0
                                       ? std::string("no architecture is all of its names")
                                       : std::string("an earlier rule takes every request it "
                                                     "would"));
            warn_fn(selector.c_str(), message.c_str());
        }
    }
    return 0;
}
