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

// Blocks of one size carved from large chunks and reused through a free
// list, so that a million small objects cost neither a million calls to the
// allocator nor its per-block overhead. Chunks are kept for the life of the
// process. When every block has come back (a reload has emptied the
// database) the chunks are carved again from their start, so that the next
// load lays its objects out in the order it makes them, as the first did.
// A block comes out zero-filled; pool_take gives none when memory is short.
struct block_pool {
    std::size_t block_size;  // a multiple of 8, at least 8
    void *free_blocks;       // each free block starts with the next one
    void *chunks;            // chunks in use; each starts with the next one
    void *spare_chunks;      // chunks to carve again, linked the same way
    std::uint8_t *fresh;     // the first block not yet carved from the newest chunk
    std::size_t fresh_left;  // blocks left to carve there
    std::size_t taken;       // blocks handed out and not given back
};
inline constexpr std::size_t pool_chunk_size = 64 * 1024;
inline constexpr block_pool empty_pool(std::size_t block_size)
{
    return {block_size, nullptr, nullptr, nullptr, nullptr, 0, 0};
}

void *pool_take(block_pool &pool);
void pool_give(block_pool &pool, void *block);
