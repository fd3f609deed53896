#pragma once

// The host database a thread has: its tables, indexes, lists and pools, and
// where its reader is in the file. Each thread has its own, so that a loader
// thread reads a file into its own database while another serves from the
// one it has; take_database and put_database move the tables between them.

#include "pool.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

struct hash_table;
struct host_entry;
struct host_file_table;

struct net_node {
    host_entry *entry;
    net_node *next;
};

// One exact-key index (key_index.cpp): groups of slots, a power of two of
// them or none.
struct key_group;
struct key_index {
    key_group *groups = nullptr;
    std::size_t group_count = 0;
    std::size_t used = 0;
};
// Of each entry of the hardware index that replaced an older one with the
// same type and octets, that older one; made on first use (key_index.cpp),
// so that the thread's database needs no constructor.
using older_map = std::unordered_map<const host_entry *, host_entry *>;

// Entries, shared values and list nodes are small and a large database has
// millions of them: blocks of up to small_block_limit octets come from one
// pool per multiple of small_block_step octets, larger ones from the
// allocator.
inline constexpr std::size_t small_block_step = 8;
inline constexpr std::size_t small_block_limit = 256;
inline constexpr std::size_t small_block_classes = small_block_limit / small_block_step;

// What a thread's tables are made of, moved out of it whole: a table read by
// a loader thread is handed to the serving thread this way, and the table it
// replaces goes back to be freed there.
struct database {
    hash_table *hw_index = nullptr;
    hash_table *ip_index = nullptr;
    hash_table *name_index = nullptr;
    hash_table *port_index = nullptr;  // entries bound to a relay agent's port (port_index.h)
    net_node *net_entries = nullptr;
    key_index hw_keys;
    key_index ip_keys;
    key_index name_keys;
    older_map *older_same_hw = nullptr;
    // The files it was read from (host_files.h), made by the load.
    host_file_table *files = nullptr;
    int entries_read = 0;
    int hosts_read = 0;
    // What the load that read the table did, told to the load figures when
    // the table goes in place: hosts stored (hosts_read counts a host
    // dropped as a duplicate too), entries dropped, warnings, and the time
    // the reading took.
    int hosts_stored = 0;
    int entries_refused = 0;
    int warnings = 0;
    std::int64_t load_us = 0;
    // Some subnet entry marks its network as a proxy network (px), so that a
    // table without one costs a request no walk of the subnets.
    bool proxy_networks = false;
    // The load the table came from (database_generation).
    unsigned generation = 0;
    block_pool small_blocks[small_block_classes]{};
    // The hash tables' node pool while the table is out of its thread; the
    // thread's own is kept by hash.cpp.
    block_pool nodes{};
};

struct database_state {
    database table;
    // Line on which the entry last returned by scan_entry began, and the
    // line of the next character to be read; load_entries starts both anew.
    int scan_entry_line = 0;
    int scan_next_line = 1;
    // The file being read: its index in the table's files.
    std::uint32_t scan_file = 0;
};

// The thread's own. Made of constants alone, so that it needs no
// initialisation function: the sanitizer build mishandles a thread-local
// with one when another file reads it.
inline database_state &thread_database()
{
    static constinit thread_local database_state state;
    return state;
}
