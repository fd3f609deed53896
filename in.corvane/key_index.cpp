// The exact-key indexes of the thread's database: groups of slots, the
// batch of pending inserts, the seen bits of a load, and the comparisons of
// entries by key.

#include "key_index.h"

#include "database.h"
#include "hash.h"
#include "hwaddr.h"
#include "pool.h"
#include "report.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

int cmp_never(const void *, const void *)
{
    return 0;
}

int cmp_hw(const void *key, const void *member)
{
    const auto *probe = static_cast<const host_entry *>(key);
    const auto *entry = static_cast<const host_entry *>(member);
    return probe->hw_type == entry->hw_type &&
           std::memcmp(probe->hw_addr, entry->hw_addr, hw_length_of(probe->hw_type)) == 0;
}

int cmp_hw_subnet(const void *key, const void *member)
{
    const auto *fresh = static_cast<const host_entry *>(key);
    const auto *stored = static_cast<const host_entry *>(member);
    if (!cmp_hw(fresh, stored))
        return 0;
    const in_addr_t mask = mask_of(fresh);
    const bool other_subnet = mask == mask_of(stored) &&
                              (address_of(fresh) & mask) != (address_of(stored) & mask);
    return !other_subnet;
}

int cmp_ip(const void *key, const void *member)
{
    return static_cast<const host_entry *>(key)->ip_addr ==
           static_cast<const host_entry *>(member)->ip_addr;
}

int cmp_name(const void *key, const void *member)
{
    const auto *entry = static_cast<const host_entry *>(member);
    return entry->host_name && std::strcmp(static_cast<const char *>(key), entry->host_name->text) == 0;
}

// Exact-key indexes beside the three tables. The chains of a 257-bucket
// table grow with the database (about 3 900 entries each at 1 000 000
// hosts), so every lookup by key, the load's own (tc= and the duplicate
// check) as well as the requests', asks these alone. Each maps a key to the
// newest entry stored under it, which is exactly what the chain walk would
// find first. The chains stay for what needs every entry in its order: the
// dump.

// Slots come in groups of one cache line: a tag octet per slot, taken from
// the key's hash, and the slots themselves, so that a lookup reads one line
// and looks into an entry only when its tag matches.
inline constexpr std::size_t group_slots = 7;
struct key_group {
    std::uint8_t tags[group_slots + 1];  // 0: the slot is empty; the last octet is unused
    host_entry *slots[group_slots];
};
static_assert(sizeof(key_group) == 64);

namespace {

// Keys an index takes per group before it grows: six of seven slots.
inline constexpr std::size_t group_fill = 6;

// An entry of hw_keys that replaced an older one with the same type and
// octets points here at that one, so that the duplicate check can visit
// every entry of that key without walking a chain. Only shared hardware
// addresses (the same host on several subnets) get a link.
older_map &older_same_hw()
{
    older_map *&map = thread_database().table.older_same_hw;
    if (!map)
        map = new older_map;
    return *map;
}

std::uint64_t hw_key_of(std::uint8_t type, const std::uint8_t *octets)
{
    return mix_octets(mix_octets(key_seed, &type, 1), octets, hw_length_of(type));
}

bool same_hw_key(const host_entry *e, std::uint8_t type, const std::uint8_t *octets)
{
    return e->hw_type == type && std::memcmp(e->hw_addr, octets, hw_length_of(type)) == 0;
}

std::uint64_t ip_key_of(in_addr_t address)
{
    std::uint8_t octets[4];
    std::memcpy(octets, &address, sizeof octets);
    return mix_octets(key_seed, octets, sizeof octets);
}

std::uint64_t name_key_of(std::string_view name)
{
    return mix_octets(key_seed, reinterpret_cast<const std::uint8_t *>(name.data()), name.size());
}

bool same_name(const host_entry *e, std::string_view name)
{
    return e->host_name && name == e->host_name->text;
}

}  // namespace

std::uint64_t hw_key_of_entry(const host_entry *e)
{
    return hw_key_of(e->hw_type, e->hw_addr);
}

std::uint64_t ip_key_of_entry(const host_entry *e)
{
    return ip_key_of(e->ip_addr);
}

std::uint64_t name_key_of_entry(const host_entry *e)
{
    return name_key_of(e->host_name->text);
}

// Spreads the octet mix over all 64 bits: the high ones pick the group, the
// low ones give the tag.
std::uint64_t finish_key(std::uint64_t h)
{
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    return h ^ (h >> 32);
}

namespace {

std::uint8_t tag_of(std::uint64_t key)
{
    return static_cast<std::uint8_t>(key) | 1;
}

// Where the entry whose key matches sits, or the empty slot where it would
// go. Keys are never removed one by one, so the first group with an empty
// slot ends every search.
struct key_place {
    key_group *group;
    std::size_t slot;
};

template <typename Same>
key_place find_key(const key_index &index, std::uint64_t key, Same same)
{
    const std::uint8_t tag = tag_of(key);
    std::size_t g = static_cast<std::size_t>(
        (static_cast<unsigned __int128>(key) * index.group_count) >> 64);
    for (;; g = g + 1 < index.group_count ? g + 1 : 0) {
        key_group &group = index.groups[g];
        for (std::size_t i = 0; i < group_slots; i++) {
            if (group.tags[i] == 0)
                return {&group, i};
            if (group.tags[i] == tag && same(group.slots[i]))
                return {&group, i};
        }
    }
}

template <typename Same>
host_entry *newest_by_key(const key_index &index, std::uint64_t key, Same same)
{
    if (!index.group_count)
        return nullptr;
    key_place place = find_key(index, key, same);
    return place.group->slots[place.slot];
}

void grow_key_index(key_index &index, std::size_t group_count,
                    std::uint64_t (*key_of)(const host_entry *))
{
    key_index bigger;
    bigger.group_count = group_count;
    bigger.groups = static_cast<key_group *>(table_take(bigger.group_count * sizeof(key_group)));
    if (!bigger.groups)
        fatal_report("malloc() failure -- exiting");
    for (std::size_t g = 0; g < index.group_count; g++) {
        const key_group &old = index.groups[g];
        for (std::size_t i = 0; i < group_slots && old.tags[i]; i++) {
            // Keys in the old index are all different: the first empty slot is it.
            const std::uint64_t key = finish_key(key_of(old.slots[i]));
            key_place place = find_key(bigger, key, [](const host_entry *) { return false; });
            place.group->tags[place.slot] = tag_of(key);
            place.group->slots[place.slot] = old.slots[i];
            bigger.used++;
        }
    }
    table_give(index.groups, index.group_count * sizeof(key_group));
    index = bigger;
}

// Makes the entry the newest of its key; gives the entry it replaced.
template <typename Same>
host_entry *remember_key(key_index &index, host_entry *entry,
                         std::uint64_t (*key_of)(const host_entry *), Same same)
{
    // Searches seldom leave their group while a slot in seven is free.
    if (index.used + 1 > index.group_count * group_fill)
        grow_key_index(index, index.group_count ? index.group_count * 2 : 128, key_of);
    const std::uint64_t key = finish_key(key_of(entry));
    key_place place = find_key(index, key, same);
    host_entry *replaced = place.group->slots[place.slot];
    if (!replaced)
        index.used++;
    place.group->tags[place.slot] = tag_of(key);
    place.group->slots[place.slot] = entry;
    return replaced;
}

host_entry *pending_by_name(std::string_view name);

}  // namespace

host_entry *newest_by_hw_key(std::uint8_t type, const std::uint8_t *octets)
{
    write_pending_keys();
    return newest_by_key(thread_database().table.hw_keys, finish_key(hw_key_of(type, octets)),
                         [&](const host_entry *e) { return same_hw_key(e, type, octets); });
}

host_entry *newest_by_ip_key(in_addr_t address)
{
    write_pending_keys();
    return newest_by_key(thread_database().table.ip_keys, finish_key(ip_key_of(address)),
                         [&](const host_entry *e) { return e->ip_addr == address; });
}

host_entry *newest_by_name_key(std::string_view name)
{
    if (host_entry *entry = pending_by_name(name))
        return entry;
    return newest_by_key(thread_database().table.name_keys, finish_key(name_key_of(name)),
                         [&](const host_entry *e) { return same_name(e, name); });
}

namespace {

void remember_hw_key(host_entry *entry)
{
    host_entry *replaced = remember_key(thread_database().table.hw_keys, entry, hw_key_of_entry, [&](const host_entry *e) {
        return same_hw_key(e, entry->hw_type, entry->hw_addr);
    });
    if (replaced)
        older_same_hw()[entry] = replaced;
}

void remember_ip_key(host_entry *entry)
{
    remember_key(thread_database().table.ip_keys, entry, ip_key_of_entry,
                 [&](const host_entry *e) { return e->ip_addr == entry->ip_addr; });
}

void remember_name_key(host_entry *entry)
{
    const std::string_view name = entry->host_name->text;
    remember_key(thread_database().table.name_keys, entry, name_key_of_entry,
                 [&](const host_entry *e) { return same_name(e, name); });
}

// The index inserts of the entries a load has just stored, made a batch at a
// time. At a large load each insert is a cache miss of its own; issued
// together, the reads of a batch overlap instead of following each other.
// Until a batch is written, a lookup by name looks into it first, and any
// other lookup writes it.
inline constexpr std::size_t pending_capacity = 16;
thread_local pending_keys pending[pending_capacity];
thread_local std::size_t pending_count = 0;

// One bit for each finished hardware key of the load (those stored and those
// pending): a clear bit tells that no entry has that address, so that the
// duplicate check needs no index read for most hosts. Made only for a load
// into an empty table whose size is known ahead.
thread_local std::uint64_t *hw_seen_bits = nullptr;
thread_local std::size_t hw_seen_words = 0;  // a power of two

std::uint64_t hw_seen_bit(std::uint64_t key)
{
    return std::uint64_t{1} << (key & 63);
}

std::uint64_t &hw_seen_word(std::uint64_t key)
{
    return hw_seen_bits[(key >> 32) & (hw_seen_words - 1)];
}

void begin_hw_seen(std::size_t entries)
{
    std::size_t words = 1;
    while (words * 64 < entries * 16)
        words *= 2;
    hw_seen_bits = static_cast<std::uint64_t *>(table_take(words * sizeof(std::uint64_t)));
    hw_seen_words = hw_seen_bits ? words : 0;
}

}  // namespace

void end_hw_seen()
{
    table_give(hw_seen_bits, hw_seen_words * sizeof(std::uint64_t));
    hw_seen_bits = nullptr;
    hw_seen_words = 0;
}

namespace {

const key_group *group_of(const key_index &index, std::uint64_t key)
{
    return &index.groups[static_cast<std::size_t>(
        (static_cast<unsigned __int128>(key) * index.group_count) >> 64)];
}

}  // namespace

void write_pending_keys()
{
    const std::size_t count = pending_count;
    if (!count)
        return;
    // The reads first, all of them, then the writes in the order stored.
    // A full group sends a key on to the next one.
    for (std::size_t i = 0; i < count; i++) {
        const pending_keys &p = pending[i];
        if (p.hw && thread_database().table.hw_keys.group_count) {
            __builtin_prefetch(group_of(thread_database().table.hw_keys, p.hw_key), 1);
            __builtin_prefetch(group_of(thread_database().table.hw_keys, p.hw_key) + 1, 1);
        }
        if (p.ip && thread_database().table.ip_keys.group_count) {
            __builtin_prefetch(group_of(thread_database().table.ip_keys, p.ip_key), 1);
            __builtin_prefetch(group_of(thread_database().table.ip_keys, p.ip_key) + 1, 1);
        }
        if (p.name && thread_database().table.name_keys.group_count) {
            __builtin_prefetch(group_of(thread_database().table.name_keys, p.name_key), 1);
            __builtin_prefetch(group_of(thread_database().table.name_keys, p.name_key) + 1, 1);
        }
    }
    pending_count = 0;
    for (std::size_t i = 0; i < count; i++) {
        host_entry *entry = pending[i].entry;
        if (pending[i].hw)
            remember_hw_key(entry);
        if (pending[i].ip)
            remember_ip_key(entry);
        if (pending[i].name)
            remember_name_key(entry);
    }
}

void queue_keys(const pending_keys &keys)
{
    pending[pending_count++] = keys;
    if (pending_count == pending_capacity)
        write_pending_keys();
}

// False only when no entry of the load can have the key.
bool hw_maybe_seen(std::uint64_t key)
{
    return !hw_seen_bits || (hw_seen_word(key) & hw_seen_bit(key)) != 0;
}

// Starts the read of the bit the duplicate check will test when the entry
// is stored, while the rest of the entry is read: it is a cache miss at a
// large load.
void prefetch_hw_seen(const host_entry *entry)
{
    if (hw_seen_bits)
        __builtin_prefetch(&hw_seen_word(finish_key(hw_key_of_entry(entry))));
}

void mark_hw_seen(std::uint64_t key)
{
    if (hw_seen_bits)
        hw_seen_word(key) |= hw_seen_bit(key);
}

namespace {

// The newest pending entry of that name, newest first as the index would.
host_entry *pending_by_name(std::string_view name)
{
    if (!pending_count)
        return nullptr;
    const std::uint64_t key = finish_key(name_key_of(name));
    for (std::size_t i = pending_count; i-- > 0;)
        if (pending[i].name && pending[i].name_key == key && same_name(pending[i].entry, name))
            return pending[i].entry;
    return nullptr;
}

}  // namespace

// What hash_Insert with cmp_hw_subnet decides, from the entries of the same
// type and octets alone: those are the only members of the chain that
// cmp_hw_subnet can match.
const host_entry *hw_holder(const host_entry *entry)
{
    for (const host_entry *e = newest_by_hw_key(entry->hw_type, entry->hw_addr); e;) {
        if (cmp_hw_subnet(entry, e))
            return e;
        auto older = older_same_hw().find(e);
        e = older == older_same_hw().end() ? nullptr : older->second;
    }
    return nullptr;
}

namespace {

std::size_t home_group(const key_index &index, std::uint64_t key)
{
    return static_cast<std::size_t>((static_cast<unsigned __int128>(key) * index.group_count) >> 64);
}

// Empties a slot. Every key sits at the first free slot from its home group
// on, so a key further along that passed the slot on its way moves back
// into it, and so on to the next empty slot: searches still end at the
// first empty one.
void erase_slot(key_index &index, key_place place, std::uint64_t (*key_of)(const host_entry *))
{
    const std::size_t total = index.group_count * group_slots;
    std::size_t hole = static_cast<std::size_t>(place.group - index.groups) * group_slots + place.slot;
    for (std::size_t p = (hole + 1) % total; p != hole; p = (p + 1) % total) {
        key_group &group = index.groups[p / group_slots];
        const std::size_t i = p % group_slots;
        if (group.tags[i] == 0)
            break;
        const std::size_t home = home_group(index, finish_key(key_of(group.slots[i]))) * group_slots;
        if ((hole + total - home) % total < (p + total - home) % total) {
            key_group &into = index.groups[hole / group_slots];
            into.tags[hole % group_slots] = group.tags[i];
            into.slots[hole % group_slots] = group.slots[i];
            hole = p;
        }
    }
    key_group &emptied = index.groups[hole / group_slots];
    emptied.tags[hole % group_slots] = 0;
    emptied.slots[hole % group_slots] = nullptr;
    index.used--;
}

// The entry leaves the slot of its key, if it is the newest there: for the
// one stored before it, or for none.
template <typename Same>
void drop_key(key_index &index, const host_entry *entry, host_entry *before,
              std::uint64_t (*key_of)(const host_entry *), Same same)
{
    if (!index.group_count)
        return;
    key_place place = find_key(index, finish_key(key_of(entry)), same);
    if (place.group->slots[place.slot] != entry)
        return;
    if (before)
        place.group->slots[place.slot] = before;
    else
        erase_slot(index, place, key_of);
}

}  // namespace

void drop_entry_keys(const host_entry *entry)
{
    write_pending_keys();
    database &table = thread_database().table;
    if (has(entry, F_hw_type) && has(entry, F_hw_addr)) {
        older_map &older = older_same_hw();
        host_entry *before = nullptr;
        if (const auto it = older.find(entry); it != older.end()) {
            before = it->second;
            older.erase(it);
        }
        host_entry *newest = newest_by_hw_key(entry->hw_type, entry->hw_addr);
        if (newest == entry) {
            drop_key(table.hw_keys, entry, before, hw_key_of_entry, [&](const host_entry *e) {
                return same_hw_key(e, entry->hw_type, entry->hw_addr);
            });
        } else {
            // A newer entry of the address points past it.
            for (const host_entry *e = newest; e;) {
                const auto it = older.find(e);
                if (it == older.end())
                    break;
                if (it->second == entry) {
                    if (before)
                        it->second = before;
                    else
                        older.erase(it);
                    break;
                }
                e = it->second;
            }
        }
    }
    if (has(entry, F_ip_addr)) {
        // Equal addresses are all kept: the newest left in the chain is next.
        auto *before = static_cast<host_entry *>(
            hash_Find(table.ip_index, hash_Code(&entry->ip_addr, sizeof entry->ip_addr), cmp_ip, entry));
        drop_key(table.ip_keys, entry, before, ip_key_of_entry,
                 [&](const host_entry *e) { return e->ip_addr == entry->ip_addr; });
    }
    const char *name = entry->host_name->text;
    auto *before = static_cast<host_entry *>(
        hash_Find(table.name_index, hash_Code(name, std::strlen(name)), cmp_name, name));
    drop_key(table.name_keys, entry, before, name_key_of_entry,
             [&](const host_entry *e) { return same_name(e, name); });
}

namespace {

// Makes room for `count` keys at once, so that a large load does not pay
// for growing the index step by step (every step looks into every entry
// again).
void reserve_keys(key_index &index, std::size_t count,
                  std::uint64_t (*key_of)(const host_entry *))
{
    const std::size_t groups = count / group_fill + 1;
    if (groups > index.group_count)
        grow_key_index(index, groups, key_of);
}

void forget_keys(key_index &index)
{
    if (index.groups)
        std::memset(index.groups, 0, index.group_count * sizeof(key_group));
    index.used = 0;
}

}  // namespace

void reserve_load_keys(std::size_t entries)
{
    database &table = thread_database().table;
    reserve_keys(table.hw_keys, entries, hw_key_of_entry);
    reserve_keys(table.ip_keys, entries, ip_key_of_entry);
    reserve_keys(table.name_keys, entries, name_key_of_entry);
    if (table.hw_keys.used == 0 && pending_count == 0)
        begin_hw_seen(entries);
}

void forget_all_keys()
{
    database &table = thread_database().table;
    pending_count = 0;
    if (hw_seen_bits)
        std::memset(hw_seen_bits, 0, hw_seen_words * sizeof(std::uint64_t));
    forget_keys(table.hw_keys);
    forget_keys(table.ip_keys);
    forget_keys(table.name_keys);
    older_same_hw().clear();
}

void give_back_keys()
{
    database &table = thread_database().table;
    for (key_index *index : {&table.hw_keys, &table.ip_keys, &table.name_keys}) {
        table_give(index->groups, index->group_count * sizeof(key_group));
        *index = key_index{};
    }
    delete table.older_same_hw;
    table.older_same_hw = nullptr;
}
