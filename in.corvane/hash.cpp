/*
 * Keeps opaque member pointers in a fixed number of singly linked chains, with the caller
 * supplying the hash code and, where members are compared, the match function. Nodes come from the
 * calling thread's pool and go back to the calling thread's pool, while removed members leave
 * through the caller's release function. The table holds one cursor, shared by hash_Begin and
 * hash_Advance, so it supports one walk at a time.
 */
#include "hash.h"

#include "pool.h"

#include <cstdlib>
#include <cstring>

static thread_local block_pool node_pool = empty_pool(sizeof(hash_node));

block_pool &thread_hash_node_pool()
{
    return node_pool;
}

hash_table *hash_Make(unsigned count)
{
    // Zero is refused because chain_of divides by the bucket count.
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
    // Wraps modulo 2^32: the octets 65, 66 give 65 * 2 + 66 = 196. An octet followed by 32 or more
    // others has been shifted out and no longer affects the code.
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
    // -1 means a duplicate or no node to be had; either way the table has not taken the member.
    if (hash_Contains(table, code, match, key))
        return -1;
    return hash_Prepend(table, code, member);
}

int hash_RemoveAll(hash_table *table, std::uint32_t code, hash_match_fn match, const void *key,
                   hash_release_fn release)
{
    int removed = 0;
    // Holding the address of the pointer to each node lets the first and later nodes be unlinked
    // alike. The walk goes on after a release, so key must not lie in a member that release frees.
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
    // The cursor names the next node to give, so it moves on before the member is returned.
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
    // The end of a walk rewinds the cursor: the next call starts over.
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
