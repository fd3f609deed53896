#include "hash.h"

#include <cstdlib>
#include <cstring>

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

static block_pool node_pool = empty_pool(sizeof(hash_node));

hash_table *hash_Make(unsigned count)
{
    if (count == 0)
        return nullptr;
    auto *table = static_cast<hash_table *>(
        std::calloc(1, sizeof(hash_table) + count * sizeof(hash_node *)));
    if (!table)
        return nullptr;
    table->bucket_count = count;
    table->cursor_bucket = 0;
    table->cursor_node = table->buckets[0];
    return table;
}

std::uint32_t hash_Code(const void *octets, std::size_t length)
{
    const auto *p = static_cast<const unsigned char *>(octets);
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < length; i++)
        code = (code << 1) + p[i];
    return code;
}

static hash_node **chain_of(hash_table *table, std::uint32_t code)
{
    return &table->buckets[code % table->bucket_count];
}

int hash_Contains(hash_table *table, std::uint32_t code, hash_match_fn match, const void *key)
{
    for (hash_node *node = *chain_of(table, code); node; node = node->next)
        if (match(key, node->member))
            return 1;
    return 0;
}

int hash_Prepend(hash_table *table, std::uint32_t code, void *member)
{
    auto *node = static_cast<hash_node *>(pool_take(node_pool));
    if (!node)
        return -1;
    hash_node **head = chain_of(table, code);
    node->member = member;
    node->next = *head;
    *head = node;
    return 0;
}

int hash_Insert(hash_table *table, std::uint32_t code, hash_match_fn match, const void *key,
                void *member)
{
    if (hash_Contains(table, code, match, key))
        return -1;
    return hash_Prepend(table, code, member);
}

int hash_RemoveAll(hash_table *table, std::uint32_t code, hash_match_fn match, const void *key,
                   hash_release_fn release)
{
    int removed = 0;
    hash_node **link = chain_of(table, code);
    while (*link) {
        hash_node *node = *link;
        if (match(key, node->member)) {
            *link = node->next;
            // The cursor must never be left on a freed node.
            if (table->cursor_node == node)
                table->cursor_node = node->next;
            release(node->member);
            pool_give(node_pool, node);
            removed = 1;
        } else {
            link = &node->next;
        }
    }
    return removed ? 0 : -1;
}

void *hash_Find(hash_table *table, std::uint32_t code, hash_match_fn match, const void *key)
{
    for (hash_node *node = *chain_of(table, code); node; node = node->next)
        if (match(key, node->member))
            return node->member;
    return nullptr;
}

void *hash_Begin(hash_table *table)
{
    table->cursor_bucket = 0;
    table->cursor_node = table->buckets[0];
    return hash_Advance(table);
}

void *hash_Advance(hash_table *table)
{
    if (table->cursor_node) {
        hash_node *node = table->cursor_node;
        table->cursor_node = node->next;
        return node->member;
    }
    for (std::uint32_t b = table->cursor_bucket + 1; b < table->bucket_count; b++) {
        if (table->buckets[b]) {
            table->cursor_bucket = b;
            table->cursor_node = table->buckets[b]->next;
            return table->buckets[b]->member;
        }
    }
    table->cursor_bucket = 0;
    table->cursor_node = table->buckets[0];
    return nullptr;
}

void hash_Clear(hash_table *table, hash_release_fn release)
{
    for (std::uint32_t b = 0; b < table->bucket_count; b++) {
        hash_node *node = table->buckets[b];
        while (node) {
            hash_node *next = node->next;
            release(node->member);
            pool_give(node_pool, node);
            node = next;
        }
        table->buckets[b] = nullptr;
    }
    table->cursor_bucket = 0;
    table->cursor_node = table->buckets[0];
}
