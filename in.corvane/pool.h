#pragma once

#include <cstddef>
#include <cstdint>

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
// Gives the spare chunks of a pool with no block out back to the allocator.
void pool_release_spare(block_pool &pool);

// Zero-filled memory for a large table read at random, such as the key
// indexes of a large load: on huge pages where the kernel gives them, since
// with 4 KiB pages nearly every read of a table of many megabytes would also
// miss the TLB. None when memory is short. table_give takes the size the
// table was asked for with.
void *table_take(std::size_t size);
void table_give(void *table, std::size_t size);
