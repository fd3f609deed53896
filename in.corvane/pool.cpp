#include "pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

// Under AddressSanitizer every block is an allocation of its own, so that
// its checks of use after release and of leaks see each database object.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_POOL_PER_BLOCK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_POOL_PER_BLOCK 1
#endif
#endif

#ifndef CORVANE_POOL_PER_BLOCK
namespace {

// Chunks begin with their link; blocks follow at this offset.
constexpr std::size_t chunk_header = 16;

}  // namespace
#endif

void *pool_take(block_pool &pool)
{
#ifdef CORVANE_POOL_PER_BLOCK
    return std::calloc(1, pool.block_size);
#else
    void *block = pool.free_blocks;
    if (block) {
        std::memcpy(&pool.free_blocks, block, sizeof(void *));
    } else {
        if (pool.fresh_left == 0) {
            if (pool.block_size < sizeof(void *) ||
                pool.block_size > pool_chunk_size - chunk_header)
                return nullptr;
            auto *chunk = static_cast<std::uint8_t *>(pool.spare_chunks);
            if (chunk)
                std::memcpy(&pool.spare_chunks, chunk, sizeof(void *));
            else if (!(chunk = static_cast<std::uint8_t *>(std::malloc(pool_chunk_size))))
                return nullptr;
            std::memcpy(chunk, &pool.chunks, sizeof(void *));
            pool.chunks = chunk;
            pool.fresh = chunk + chunk_header;
            pool.fresh_left = (pool_chunk_size - chunk_header) / pool.block_size;
        }
        block = pool.fresh;
        pool.fresh += pool.block_size;
        pool.fresh_left--;
    }
    pool.taken++;
    std::memset(block, 0, pool.block_size);
    return block;
#endif
}

void pool_give(block_pool &pool, void *block)
{
#ifdef CORVANE_POOL_PER_BLOCK
    (void)pool;
    std::free(block);
#else
    if (!block)
        return;
    if (--pool.taken > 0) {
        std::memcpy(block, &pool.free_blocks, sizeof(void *));
        pool.free_blocks = block;
        return;
    }
    // All back: the chunks in use join the spare ones, to be carved anew.
    while (pool.chunks) {
        void *chunk = pool.chunks;
        std::memcpy(&pool.chunks, chunk, sizeof(void *));
        std::memcpy(chunk, &pool.spare_chunks, sizeof(void *));
        pool.spare_chunks = chunk;
    }
    pool.free_blocks = nullptr;
    pool.fresh = nullptr;
    pool.fresh_left = 0;
#endif
}

void pool_release_spare(block_pool &pool)
{
#ifndef CORVANE_POOL_PER_BLOCK
    if (pool.taken > 0)
        return;
    while (pool.spare_chunks) {
        void *chunk = pool.spare_chunks;
        std::memcpy(&pool.spare_chunks, chunk, sizeof(void *));
        std::free(chunk);
    }
#else
    (void)pool;
#endif
}

#ifndef CORVANE_POOL_PER_BLOCK
namespace {

constexpr std::size_t huge_page_size = 2 * 1024 * 1024;
constexpr std::size_t small_page_size = 4096;

constexpr std::size_t round_up(std::size_t size, std::size_t unit)
{
    return (size + unit - 1) / unit * unit;
}

}  // namespace
#endif

void *table_take(std::size_t size)
{
#ifndef CORVANE_POOL_PER_BLOCK
    if (size >= huge_page_size) {
        // Mapped with room to start on a huge page; the unaligned ends go back.
        const std::size_t length = round_up(size, small_page_size);
        const std::size_t mapped = length + huge_page_size;
        void *map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return nullptr;
        auto *start = static_cast<std::uint8_t *>(map);
        auto *aligned = reinterpret_cast<std::uint8_t *>(
            round_up(reinterpret_cast<std::uintptr_t>(start), huge_page_size));
        if (aligned > start)
            munmap(start, static_cast<std::size_t>(aligned - start));
        if (const std::size_t tail = mapped - static_cast<std::size_t>(aligned - start) - length)
            munmap(aligned + length, tail);
        // Only whole huge pages are asked for, so the tail costs what it holds.
        madvise(aligned, length / huge_page_size * huge_page_size, MADV_HUGEPAGE);
        return aligned;
    }
#endif
    return std::calloc(1, size);
}

void table_give(void *table, std::size_t size)
{
    if (!table)
        return;
#ifdef CORVANE_POOL_PER_BLOCK
    (void)size;
#else
    if (size >= huge_page_size) {
        munmap(table, round_up(size, small_page_size));
        return;
    }
#endif
    std::free(table);
}
