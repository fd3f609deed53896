#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>

struct hash_table;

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
enum host_flag : std::uint32_t {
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
};
using host_flags = std::uint32_t;

inline constexpr std::size_t max_hw_addr_len = 6;

struct host_entry {
    std::uint32_t linkcount;
    host_flags flags;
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
    shared_string *host_name;
    shared_string *domain_name;
    shared_string *homedir;
    shared_string *tftpdir;
    shared_string *dump_file;
    shared_string *exten_file;
    shared_string *root_path;
    shared_bindata *generic;
    std::uint8_t vendor_magic[4];
    std::uint8_t hw_type;
    std::uint8_t hw_addr[max_hw_addr_len];
    std::int32_t time_offset;
    std::int32_t boot_size;
    in_addr_t boot_server;
    in_addr_t ip_addr;
    in_addr_t swap_server;
    in_addr_t reply_address;
    in_addr_t subnet_mask;
};

inline bool has(const host_entry *entry, host_flags flag)
{
    return (entry->flags & flag) != 0;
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
void release_host(void *entry);  // hash_release_fn
void release_addr_list(in_addr_list *list);
void release_string(shared_string *string);
void release_bindata(shared_bindata *block);
shared_string *make_shared_string(const char *text);

// Configuration text reader.
inline constexpr std::size_t entry_buffer_size = 2048;
inline constexpr std::size_t value_buffer_size = 80;
inline constexpr std::size_t generic_work_size = 64;
inline constexpr std::size_t generic_max_data = 62;

void scan_entry(std::FILE *stream, char *buffer, std::size_t *size);
// Line on which the entry last returned by scan_entry began, and the line of
// the next character to be read; load_entries starts both anew.
extern int scan_entry_line;
extern int scan_next_line;
char *take_string(const char **cursor, char *buffer, std::size_t *size);
shared_string *take_shared_string(const char **cursor);
int append_generic(const char **cursor, shared_bindata **slot, std::uint8_t tag);
bool is_host_name(const char *text);
void next_field(const char **cursor);
void skip_blanks(const char **cursor);
void fold_lower(char *text);
in_addr_list *take_address_list(const char **cursor);
int take_inet_address(const char **cursor, in_addr_t *address);
const std::uint8_t *take_hw_address(const char **cursor, int hw_type);
int take_hex_octet(const char **cursor, std::uint8_t *octet);
std::uint32_t take_number(const char **cursor);

// Entry evaluation.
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
inline constexpr std::size_t entry_symbol_count = 28;
extern const char *const entry_symbols[entry_symbol_count];

int parse_entry(host_entry *entry, const char *text);
int apply_symbol(const char **cursor, host_entry *entry);
void inherit_template(host_entry *entry, const char **cursor);

// The database.
inline constexpr unsigned index_buckets = 257;
extern hash_table *hw_index;
extern hash_table *ip_index;
extern hash_table *name_index;

struct net_node {
    host_entry *entry;
    net_node *next;
};
extern net_node *net_entries;
extern time_t bootptab_mtime;
extern int entries_read;
extern int hosts_read;

void make_indexes();
void reload_database(int force);
// Reads entries from an open stream into the (already emptied) database.
void load_entries(std::FILE *stream);
void clear_database();
void drop_net_entries();
host_entry *find_net_entry(in_addr_t address);

int cmp_never(const void *key, const void *member);
int cmp_hw_subnet(const void *key, const void *member);
int cmp_hw(const void *key, const void *member);
int cmp_ip(const void *key, const void *member);
int cmp_name(const void *key, const void *member);

// Lookups used by request processing.
host_entry *find_by_hw(std::uint8_t hw_type, const std::uint8_t *hw_addr);
host_entry *find_by_ip(in_addr_t address);  // ip_index only
