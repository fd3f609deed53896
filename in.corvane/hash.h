#pragma once

#include <cstdint>
#include <cstddef>

struct hash_node {
    hash_node *next;
    void *member;
};

struct hash_table {
    std::uint32_t bucket_count;
    std::uint32_t cursor_bucket;
    hash_node *cursor_node;
    hash_node *buckets[];
};

using hash_match_fn = int (*)(const void *key, const void *member);
using hash_release_fn = void (*)(void *member);

hash_table *hash_Make(unsigned count);
std::uint32_t hash_Code(const void *octets, std::size_t length);
int hash_Contains(hash_table *table, std::uint32_t code, hash_match_fn match, const void *key);
int hash_Insert(hash_table *table, std::uint32_t code, hash_match_fn match, const void *key,
                void *member);
int hash_RemoveAll(hash_table *table, std::uint32_t code, hash_match_fn match, const void *key,
                   hash_release_fn release);
void *hash_Find(hash_table *table, std::uint32_t code, hash_match_fn match, const void *key);
void *hash_Begin(hash_table *table);
void *hash_Advance(hash_table *table);
void hash_Clear(hash_table *table, hash_release_fn release);

// hash_Insert with a match function that never matches: no chain to walk.
int hash_Prepend(hash_table *table, std::uint32_t code, void *member);

// The chain nodes' pool: each thread builds its tables from its own.
struct block_pool;
block_pool &thread_hash_node_pool();

// FNV-1a over octets: the mix of the interning sets' and the key indexes'
// hashes, begun with key_seed.
inline std::uint64_t mix_octets(std::uint64_t h, const std::uint8_t *octets, std::size_t length)
{
    for (std::size_t i = 0; i < length; i++)
        h = (h ^ octets[i]) * 0x100000001b3ull;
    return h;
}

inline constexpr std::uint64_t key_seed = 0xcbf29ce484222325ull;
