#pragma once

// Host entries and the values they share: the entry and values blocks, the
// one table of their fields, and allocation and release from the pools.

#include "rfc1048.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <type_traits>

// Reference-counted values shared between entries through tc=; never
// changed once made.
struct shared_string {
    std::uint32_t linkcount;
    char text[];  // NUL-terminated, at most 79 characters
};

inline constexpr std::size_t max_addresses = 16;
struct in_addr_list {
    std::uint32_t linkcount;
    std::uint32_t addrcount;
    in_addr_t addr[];  // addrcount addresses, network order
};

struct shared_bindata {
    std::uint32_t linkcount;
    std::uint32_t length;
    std::uint8_t data[];  // whole options: tag, length, data
};

// Presence flags of host_entry, bit 0 first.
enum host_flag : std::uint64_t {
    F_bootfile = 1u << 0,
    F_boot_server = 1u << 1,
    F_boot_size = 1u << 2,
    F_boot_size_auto = 1u << 3,
    F_cookie_server = 1u << 4,
    F_domain_server = 1u << 5,
    F_gateway = 1u << 6,
    F_generic = 1u << 7,
    F_hw_addr = 1u << 8,
    F_homedir = 1u << 9,
    F_hw_type = 1u << 10,
    F_impress_server = 1u << 11,
    F_ip_addr = 1u << 12,
    F_log_server = 1u << 13,
    F_lpr_server = 1u << 14,
    F_name_server = 1u << 15,
    F_hn_set = 1u << 16,
    F_rlp_server = 1u << 17,
    F_hn_send = 1u << 18,
    F_subnet_mask = 1u << 19,
    F_tftpdir = 1u << 20,
    F_time_offset = 1u << 21,
    F_time_server = 1u << 22,
    F_dump_file = 1u << 23,
    F_domain_name = 1u << 24,
    F_swap_server = 1u << 25,
    F_root_path = 1u << 26,
    F_exten_file = 1u << 27,
    F_reply_address = 1u << 28,
    F_vendor_magic = 1u << 29,
    F_boot_rules = 1u << 30,
    F_circuit_id = 1u << 31,
    F_remote_id = 1ull << 32,
    F_proxy = 1ull << 33,
};
using host_flags = std::uint64_t;

inline constexpr std::size_t max_hw_addr_len = 6;

// The values an entry shares with every host made from the same template:
// the shared texts, lists and blocks and the plain values beside them. A
// load interns equal blocks, so a million hosts of one template hold one.
// Never changed while more than one entry links it.
struct host_values {
    std::uint32_t linkcount;
    std::uint8_t vendor_magic[4];
    in_addr_list *cookie_server;
    in_addr_list *domain_server;
    in_addr_list *gateway;
    in_addr_list *impress_server;
    in_addr_list *log_server;
    in_addr_list *lpr_server;
    in_addr_list *name_server;
    in_addr_list *rlp_server;
    in_addr_list *time_server;
    shared_string *bootfile;
    shared_string *domain_name;
    shared_string *homedir;
    shared_string *tftpdir;
    shared_string *dump_file;
    shared_string *exten_file;
    shared_string *root_path;
    shared_bindata *generic;
    shared_bindata *boot_rules;  // bc=, rules in the form of netboot.h
    // ci= and ri=: the relay agent's circuit and remote id of the port the
    // entry is bound to, the octets alone.
    shared_bindata *circuit_id;
    shared_bindata *remote_id;
    std::int32_t time_offset;
    std::int32_t boot_size;
    in_addr_t boot_server;
    in_addr_t swap_server;
    in_addr_t reply_address;
    in_addr_t subnet_mask;
};

// What is one host's own: its name, keys and presence flags, and where it
// was read; the rest is in the values block.
// The flags first: so laid out, the entry takes 56 octets.
struct host_entry {
    host_flags flags;
    shared_string *host_name;
    host_values *values;
    // The name of the first template tc= took values from (a link to that
    // entry's name), or null.
    shared_string *template_name;
    std::uint32_t linkcount;
    in_addr_t ip_addr;
    // The file it was read from (an index of the table's host files,
    // host_files.h) and the line its text began on.
    std::uint32_t source;
    std::uint32_t line;
    std::uint8_t hw_type;
    std::uint8_t hw_addr[max_hw_addr_len];
};
static_assert(sizeof(host_entry) == 56, "a million hosts hold a million entries");

// A subnet entry ("..net..."): it describes a network, not a host.
inline bool is_subnet_entry(const host_entry *entry)
{
    return entry->host_name && std::strncmp(entry->host_name->text, "..net", 5) == 0;
}

// One row for each field of host_entry that the configuration sets: the
// entry's name, the 32 symbols in alphabetical order, then the generic
// options. Evaluation, template inheritance, release and the dump all walk
// this table, so a new symbol is one row.
enum class field_kind : std::uint8_t {
    name,           // the entry's first field
    string,         // a shared text
    path,           // a shared text that must begin with '/'
    address_list,   // a shared list of 1 to 16 addresses
    address,        // one address
    boot_size,      // a number of blocks, or automatic
    hn_switch,      // hn, px: a switch without a value
    hw_type,        // a type number or keyword
    hw_addr,        // octets of the entry's hardware type
    time_offset,    // seconds, or automatic
    vendor_magic,   // a keyword or four octets
    template_name,  // tc: takes what is missing from another entry
    generic,        // T<n>: whole options, appended
    boot_rules,     // bc: boot files by client architecture and class
    port_id,        // ci, ri: an id of the relay agent's port, text or octets
};

// How template inheritance treats a row.
enum class inherit_rule : std::uint8_t {
    never,   // the name, the addresses that belong to one host, tc itself
    share,   // add a link to the template's shared value
    copy,    // copy the plain value
    follow,  // the row's flag decides; `follows` is set as the template's
};

// How the dump writes a row.
enum class dump_format : std::uint8_t {
    none,       // not written (tc; ha goes out with ht)
    name,       // the first field, not indented
    text,       // sym=text, quoted where the reader needs it
    list,       // sym=a.b.c.d, e.f.g.h
    dotted,     // sym=a.b.c.d
    boot_size,  // bs=auto or the number of blocks
    bare,       // the symbol alone, when flag and `follows` are both set
    hw_pair,    // ht=n: and ha= on the same line
    number,     // sym=signed number
    magic,      // rfc1048, zor or four octets
    options,    // T<n>=hex octets, one field per option
    rules,      // bc=selector=file@server, ...
    port_id,    // sym="text", or hex octets joined by '.'
};

struct host_field {
    const char *symbol;  // "" for the name, "T" for the generic options
    const char *member;  // the field's name, for assertion texts
    host_flags flag;
    host_flags follows;  // hn: hn_send; bs: boot_size_auto
    field_kind kind;
    inherit_rule inherit;
    dump_format dump;
    std::uint8_t tag = 0;  // the RFC 1048 option the field is sent as, if any
    // The one member the row stands for; the others stay null.
    // Members of the values block, but for the entry's own address and type.
    shared_string *host_values::*string = nullptr;
    in_addr_list *host_values::*list = nullptr;
    shared_bindata *host_values::*block = nullptr;
    in_addr_t host_values::*address = nullptr;
    std::int32_t host_values::*number = nullptr;
    std::uint8_t host_entry::*octet = nullptr;
    std::uint8_t (host_values::*magic)[4] = nullptr;
    in_addr_t host_entry::*own_address = nullptr;
};

namespace field_rows {

// A row with the one member it stands for.
template <typename T> constexpr host_field with(host_field row, T host_values::*member)
{
    if constexpr (std::is_same_v<T, shared_string *>)
        row.string = member;
    else if constexpr (std::is_same_v<T, in_addr_list *>)
        row.list = member;
    else if constexpr (std::is_same_v<T, shared_bindata *>)
        row.block = member;
    else if constexpr (std::is_same_v<T, in_addr_t>)
        row.address = member;
    else if constexpr (std::is_same_v<T, std::int32_t>)
        row.number = member;
    else
        row.magic = member;
    return row;
}

constexpr host_field own(host_field row, std::uint8_t host_entry::*member)
{
    row.octet = member;
    return row;
}

constexpr host_field own(host_field row, in_addr_t host_entry::*member)
{
    row.own_address = member;
    return row;
}

constexpr host_field text(const char *symbol, const char *member, host_flags flag,
                          shared_string *host_values::*field, std::uint8_t tag = 0,
                          field_kind kind = field_kind::string)
{
    return with({symbol, member, flag, 0, kind, inherit_rule::share, dump_format::text, tag},
                field);
}

constexpr host_field list(const char *symbol, const char *member, host_flags flag,
                          in_addr_list *host_values::*field, std::uint8_t tag)
{
    return with({symbol, member, flag, 0, field_kind::address_list, inherit_rule::share,
                 dump_format::list, tag},
                field);
}

constexpr host_field address(const char *symbol, const char *member, host_flags flag,
                             in_addr_t host_values::*field, std::uint8_t tag = 0,
                             inherit_rule inherit = inherit_rule::copy)
{
    return with({symbol, member, flag, 0, field_kind::address, inherit, dump_format::dotted, tag},
                field);
}

}  // namespace field_rows

// clang-format off
inline constexpr host_field host_fields[] = {
    {"", "host_name", 0, 0, field_kind::name, inherit_rule::never, dump_format::name},
    field_rows::with({"bc", "boot_rules", F_boot_rules, 0, field_kind::boot_rules,
                      inherit_rule::share, dump_format::rules}, &host_values::boot_rules),
    field_rows::text("bf", "bootfile", F_bootfile, &host_values::bootfile),
    field_rows::with({"bs", "boot_size", F_boot_size, F_boot_size_auto, field_kind::boot_size,
                      inherit_rule::follow, dump_format::boot_size, tag_boot_size},
                     &host_values::boot_size),
    field_rows::with({"ci", "circuit_id", F_circuit_id, 0, field_kind::port_id,
                      inherit_rule::share, dump_format::port_id}, &host_values::circuit_id),
    field_rows::list("cs", "cookie_server", F_cookie_server, &host_values::cookie_server,
                     tag_cookie_server),
    field_rows::text("df", "dump_file", F_dump_file, &host_values::dump_file, tag_dump_file),
    field_rows::text("dn", "domain_name", F_domain_name, &host_values::domain_name, tag_domain_name),
    field_rows::list("ds", "domain_server", F_domain_server, &host_values::domain_server,
                     tag_domain_server),
    field_rows::text("ef", "exten_file", F_exten_file, &host_values::exten_file, tag_exten_file),
    field_rows::list("gw", "gateway", F_gateway, &host_values::gateway, tag_gateway),
    {"ha", "hw_addr", F_hw_addr, 0, field_kind::hw_addr, inherit_rule::never, dump_format::none},
    field_rows::text("hd", "homedir", F_homedir, &host_values::homedir, 0, field_kind::path),
    {"hn", "hn_set", F_hn_set, F_hn_send, field_kind::hn_switch, inherit_rule::follow,
     dump_format::bare, tag_host_name},
    field_rows::own({"ht", "hw_type", F_hw_type, 0, field_kind::hw_type, inherit_rule::copy,
                     dump_format::hw_pair}, &host_entry::hw_type),
    field_rows::list("im", "impress_server", F_impress_server, &host_values::impress_server,
                     tag_impress_server),
    field_rows::own({"ip", "ip_addr", F_ip_addr, 0, field_kind::address, inherit_rule::never,
                     dump_format::dotted}, &host_entry::ip_addr),
    field_rows::list("lg", "log_server", F_log_server, &host_values::log_server, tag_log_server),
    field_rows::list("lp", "lpr_server", F_lpr_server, &host_values::lpr_server, tag_lpr_server),
    field_rows::list("ns", "name_server", F_name_server, &host_values::name_server, tag_name_server),
    // A subnet entry with px: another server gives the addresses on its
    // network, and this one answers boot clients alone (proxy.h).
    {"px", "proxy", F_proxy, F_proxy, field_kind::hn_switch, inherit_rule::follow,
     dump_format::bare},
    field_rows::address("ra", "reply_address", F_reply_address, &host_values::reply_address),
    field_rows::with({"ri", "remote_id", F_remote_id, 0, field_kind::port_id,
                      inherit_rule::share, dump_format::port_id}, &host_values::remote_id),
    field_rows::list("rl", "rlp_server", F_rlp_server, &host_values::rlp_server, tag_rlp_server),
    field_rows::text("rp", "root_path", F_root_path, &host_values::root_path, tag_root_path),
    field_rows::address("sa", "boot_server", F_boot_server, &host_values::boot_server),
    field_rows::address("sm", "subnet_mask", F_subnet_mask, &host_values::subnet_mask,
                        tag_subnet_mask),
    field_rows::address("sw", "swap_server", F_swap_server, &host_values::swap_server,
                        tag_swap_server),
    {"tc", "", 0, 0, field_kind::template_name, inherit_rule::never, dump_format::none},
    field_rows::text("td", "tftpdir", F_tftpdir, &host_values::tftpdir, 0, field_kind::path),
    field_rows::with({"to", "time_offset", F_time_offset, 0, field_kind::time_offset,
                      inherit_rule::copy, dump_format::number, tag_time_offset},
                     &host_values::time_offset),
    field_rows::list("ts", "time_server", F_time_server, &host_values::time_server, tag_time_server),
    field_rows::with({"vm", "vendor_magic", F_vendor_magic, 0, field_kind::vendor_magic,
                      inherit_rule::copy, dump_format::magic}, &host_values::vendor_magic),
    field_rows::with({"T", "generic", F_generic, 0, field_kind::generic, inherit_rule::share,
                      dump_format::options}, &host_values::generic),
};
// clang-format on

// Two-letter symbols: every row but the name and the generic options.
constexpr bool is_symbol_row(const host_field &row)
{
    return row.symbol[0] && row.symbol[1];
}
inline constexpr std::size_t entry_symbol_count = 32;

// What evaluating one symbol of an entry gives.
enum symbol_result : int {
    SYM_OK = 0,
    SYM_END = -1,
    SYM_BAD_SYNTAX = -2,
    SYM_UNKNOWN = -3,
    SYM_BAD_INET = -4,
    SYM_BAD_HW_ADDR = -5,
    SYM_BAD_LONG = -6,
    SYM_BAD_HW_TYPE = -7,
    SYM_BAD_PATH = -8,
};

// The row of a two-letter symbol, or none. In the header: every symbol of a
// load asks it.
inline const host_field *symbol_field(char first, char second)
{
    for (const host_field &row : host_fields)
        if (is_symbol_row(row) && row.symbol[0] == first && row.symbol[1] == second)
            return &row;
    return nullptr;
}

inline bool has(const host_entry *entry, host_flags flag)
{
    return (entry->flags & flag) != 0;
}

// The address a row of kind address stands for, in the entry or its values.
inline in_addr_t field_address(const host_entry *entry, const host_field &row)
{
    return row.own_address ? entry->*row.own_address : entry->values->*row.address;
}

// The entry's name for messages; "" before evaluation has given it one.
inline const char *entry_name(const host_entry *entry)
{
    return entry->host_name ? entry->host_name->text : "";
}

// ht= keywords, searched top down after folding to lower case.
struct hw_type_name {
    const char *keyword;
    std::uint8_t type;
};
inline constexpr std::size_t hw_type_name_count = 15;
extern const hw_type_name hw_type_names[hw_type_name_count];

void *zalloc_or_die(std::size_t size);
// Gives back a block of zalloc_or_die, of the size it was asked for with.
void release_block(void *block, std::size_t size);
void release_host(void *entry);  // hash_release_fn
void release_values(host_values *values);
// The entry's values block, made its own (copied when shared) to be changed.
host_values *own_values(host_entry *entry);
void release_addr_list(in_addr_list *list);
void release_string(shared_string *string);
void release_bindata(shared_bindata *block);
// A shared text holds at most value_buffer_size - 1 characters.
inline constexpr std::size_t value_buffer_size = 80;
shared_string *make_shared_string(const char *text);

// An internal consistency check that stays on in every build type.
[[noreturn]] void check_failed(const char *text, const char *file, int line);
#define CHECK(expression)                                                                      \
    do {                                                                                       \
        if (!(expression))                                                                     \
            check_failed(#expression, __FILE__, __LINE__);                                     \
    } while (0)
