#pragma once

// Boot files by who is asking: the client's architecture (option 93) and
// its class (iPXE by option 77 or 175, UEFI HTTP boot and PXE by option 60).
// An entry's bc= holds rules tried in order; the first that matches the
// request gives the boot file (and, where the rule says so, the boot
// server), and bf= stays the answer when none matches.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string_view>

#include "request.h"

struct shared_bindata;

// Architecture names of bc= selectors; a name may stand for several codes.
struct arch_name {
    const char *name;
    std::uint64_t codes;  // bit n: code n
};
inline constexpr std::size_t arch_name_count = 10;
extern const arch_name arch_names[arch_name_count];
inline constexpr unsigned max_arch_code = 63;

// One rule as stored: the selector as written (lower case), what it asks
// for, the file and the boot server it gives.
struct boot_rule {
    bool any_arch;
    std::uint64_t arch;  // codes that match, when !any_arch; 0 never matches
    std::uint8_t classes;  // every one of them must be present
    bool has_server;
    in_addr_t server;
    std::string_view selector;
    std::string_view file;
};
inline constexpr std::size_t boot_selector_max = 63;
inline constexpr std::size_t boot_file_max = 127;  // what the file field holds
inline constexpr std::size_t max_boot_rules = 32;

// The rule at *offset of a bc= block; false after the last one.
bool next_boot_rule(const shared_bindata *rules, std::size_t *offset, boot_rule *rule);
bool rule_matches(const boot_rule &rule, const boot_client &client);
// The first rule of the block that matches; false when none does.
bool choose_boot_rule(const shared_bindata *rules, const boot_client &client, boot_rule *chosen);
// An earlier rule matches every request this one does, or the rule asks
// for two architectures at once.
bool rule_never_matches(const shared_bindata *rules, std::size_t index);
// A boot file given as a URL ("scheme://..."), sent as it is written.
bool is_boot_url(std::string_view file);

// Reads the value of bc=, up to the end of its field, into a new block.
// Returns 0, or -1 for a rule without "=" or a value too long; each rule
// that cannot match is told to warn_fn (the checker's warnings), a hint
// for it on a second line of the message; one with an unknown architecture
// name is kept, and matches no client.
using rule_warning_fn = void (*)(const char *value, const char *message);
int take_boot_rules(const char **cursor, shared_bindata **slot, rule_warning_fn warn_fn);
