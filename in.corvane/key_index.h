#pragma once

// Exact-key indexes beside the three tables of the thread's database: the
// newest entry of each hardware address, IP address and name, inserted a
// batch at a time during a load.

#include "values.h"

#include "hwaddr.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Values that take part in comparisons: an unset one counts as zero.
inline in_addr_t mask_of(const host_entry *entry)
{
    return has(entry, F_subnet_mask) ? entry->values->subnet_mask : 0;
}

inline in_addr_t address_of(const host_entry *entry)
{
    return has(entry, F_ip_addr) ? entry->ip_addr : 0;
}

inline std::size_t hw_length_of(int hw_type)
{
    const hw_info_row *row = hw_info_for(hw_type);
    return row ? row->addr_len : 0;
}

int cmp_never(const void *key, const void *member);
int cmp_hw_subnet(const void *key, const void *member);
int cmp_hw(const void *key, const void *member);
int cmp_ip(const void *key, const void *member);
int cmp_name(const void *key, const void *member);

// The keys of an entry, and a key finished to pick a group and a tag.
std::uint64_t hw_key_of_entry(const host_entry *e);
std::uint64_t ip_key_of_entry(const host_entry *e);
std::uint64_t name_key_of_entry(const host_entry *e);
std::uint64_t finish_key(std::uint64_t h);

// The newest entry stored under a key, or null.
host_entry *newest_by_hw_key(std::uint8_t type, const std::uint8_t *octets);
host_entry *newest_by_ip_key(in_addr_t address);
host_entry *newest_by_name_key(std::string_view name);

// The index inserts of one stored entry, queued to be written in a batch.
struct pending_keys {
    host_entry *entry;
    std::uint64_t hw_key;  // finished keys, of the indexes the entry goes in
    std::uint64_t ip_key;
    std::uint64_t name_key;
    bool hw, ip, name;
};
void queue_keys(const pending_keys &keys);
void write_pending_keys();

// Sizes the indexes for a load of about `entries` entries, and keeps seen
// bits for it when the table is empty; end_hw_seen drops the bits.
void reserve_load_keys(std::size_t entries);
void end_hw_seen();
// False only when no entry of the load can have the key.
bool hw_maybe_seen(std::uint64_t key);
void mark_hw_seen(std::uint64_t key);
// Starts the read of the bit the duplicate check will test when the entry
// is stored, while the rest of the entry is read.
void prefetch_hw_seen(const host_entry *entry);
// What hash_Insert with cmp_hw_subnet decides, from the entries of the same
// type and octets alone: the stored entry that keeps this one out, or null.
const host_entry *hw_holder(const host_entry *entry);
inline bool hw_refused(const host_entry *entry)
{
    return hw_holder(entry) != nullptr;
}
// Takes an entry out of the three indexes, after it has left the tables'
// chains: the entry stored before it under the same key, if any, becomes
// the newest again.
void drop_entry_keys(const host_entry *entry);

// Empties the indexes (keeping their room), or gives their room back.
void forget_all_keys();
void give_back_keys();
