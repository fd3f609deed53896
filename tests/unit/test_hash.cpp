#include "hash.h"
#include "pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Members are small ints; the key of a lookup is an int as well.
int match_value(const void *key, const void *member)
{
    return *static_cast<const int *>(key) == *static_cast<const int *>(member);
}

int match_none(const void *, const void *)
{
    return 0;
}

std::vector<int> released;
void record_release(void *member)
{
    released.push_back(*static_cast<int *>(member));
}

struct table_holder {
    hash_table *table;
    explicit table_holder(unsigned count) : table(hash_Make(count)) {}
    ~table_holder()
    {
        if (table) {
            hash_Clear(table, [](void *) {});
            std::free(table);
        }
    }
};

std::vector<int> iterate(hash_table *table)
{
    std::vector<int> seen;
    for (void *m = hash_Begin(table); m; m = hash_Advance(table))
        seen.push_back(*static_cast<int *>(m));
    return seen;
}

TEST(HashCode, KnownValues)
{
    const std::uint8_t address[4] = {10, 0, 0, 1};
    const std::uint8_t zeros[6] = {};
    EXPECT_EQ(hash_Code("abc", 3), 683u);
    EXPECT_EQ(683u % 257, 169u);
    EXPECT_EQ(hash_Code(address, 4), 81u);
    EXPECT_EQ(hash_Code(zeros, 6), 0u);
    EXPECT_EQ(hash_Code("", 0), 0u);
    // Octets 32 or more places before the end no longer count.
    std::string a(40, 'x'), b(40, 'y');
    a.replace(8, 32, std::string(32, 'k'));
    b.replace(8, 32, std::string(32, 'k'));
    EXPECT_EQ(hash_Code(a.data(), a.size()), hash_Code(b.data(), b.size()));
}

TEST(HashTable, MakeZeroGivesNone)
{
    EXPECT_EQ(hash_Make(0), nullptr);
}

TEST(HashTable, DuplicateRefusedUnlessMatchNeverMatches)
{
    table_holder h(257);
    int one = 1, one_again = 1, two = 2;
    ASSERT_EQ(hash_Insert(h.table, 7, match_value, &one, &one), 0);
    EXPECT_EQ(hash_Insert(h.table, 7, match_value, &one_again, &one_again), -1);
    EXPECT_EQ(hash_Contains(h.table, 7, match_value, &one_again), 1);
    EXPECT_EQ(hash_Find(h.table, 7, match_value, &one_again), &one);
    EXPECT_EQ(iterate(h.table), (std::vector<int>{1}));

    // Equal keys are all stored when the match never matches; the newest is
    // found first.
    ASSERT_EQ(hash_Insert(h.table, 7, match_none, &one_again, &one_again), 0);
    EXPECT_EQ(hash_Find(h.table, 7, match_value, &one), &one_again);
    EXPECT_EQ(hash_Find(h.table, 8, match_value, &one), nullptr);
    EXPECT_EQ(hash_Contains(h.table, 7, match_value, &two), 0);
}

TEST(HashTable, CodesWrapModuloBucketCount)
{
    table_holder h(257);
    int a = 1, b = 2;
    ASSERT_EQ(hash_Insert(h.table, 257, match_none, &a, &a), 0);
    EXPECT_EQ(hash_Find(h.table, 0, match_value, &a), &a);
    // Same bucket: a member stored under code 0 that matches blocks insertion
    // under code 514.
    EXPECT_EQ(hash_Insert(h.table, 514, match_value, &a, &b), -1);
    // 2^32 - 1 is a multiple of 257: the remainder must be taken unsigned.
    EXPECT_EQ(hash_Find(h.table, 0xffffffffu, match_value, &a), &a);
}

TEST(HashTable, PrependKeepsEqualMembersNewestFirst)
{
    table_holder h(257);
    int a = 1, a_again = 1;
    ASSERT_EQ(hash_Prepend(h.table, 3, &a), 0);
    ASSERT_EQ(hash_Prepend(h.table, 3 + 257, &a_again), 0);
    // The same results as hash_Insert with a match that never matches.
    EXPECT_EQ(hash_Find(h.table, 3, match_value, &a), &a_again);
    EXPECT_EQ(iterate(h.table), (std::vector<int>{1, 1}));
    EXPECT_EQ(hash_Begin(h.table), &a_again);
}

// Blocks of a pool: zero-filled, distinct across chunks, a block given back
// is handed out again before the pool grows, and once all are back the
// chunks are carved again from their start.
TEST(BlockPool, BlocksAreZeroedDistinctAndReused)
{
    block_pool pool = empty_pool(24);
    const std::size_t count = 3 * pool_chunk_size / 24;  // several chunks
    std::vector<unsigned char *> blocks;
    for (std::size_t i = 0; i < count; i++) {
        auto *b = static_cast<unsigned char *>(pool_take(pool));
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u);
        ASSERT_TRUE(std::all_of(b, b + 24, [](unsigned char c) { return c == 0; }));
        std::fill(b, b + 24, 0xa5);
        blocks.push_back(b);
    }
    std::vector<unsigned char *> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); i++)
        ASSERT_GE(sorted[i] - sorted[i - 1], 24) << "blocks overlap";
    pool_give(pool, blocks[7]);
    pool_give(pool, blocks[9]);
    auto *again = static_cast<unsigned char *>(pool_take(pool));
    auto *again2 = static_cast<unsigned char *>(pool_take(pool));
    EXPECT_TRUE(std::all_of(again, again + 24, [](unsigned char c) { return c == 0; }));
#ifndef __SANITIZE_ADDRESS__  // there each block is an allocation of its own
    EXPECT_EQ(again, blocks[9]);
    EXPECT_EQ(again2, blocks[7]);
#endif
    blocks[7] = again2;
    blocks[9] = again;
    for (std::size_t i = count; i-- > 0;)
        pool_give(pool, blocks[i]);
    auto *first = static_cast<unsigned char *>(pool_take(pool));
    auto *second = static_cast<unsigned char *>(pool_take(pool));
    EXPECT_TRUE(std::all_of(first, first + 24, [](unsigned char c) { return c == 0; }));
#ifndef __SANITIZE_ADDRESS__
    EXPECT_EQ(first, blocks[0]);
    EXPECT_EQ(second, blocks[1]);
    // Carving again goes on through every chunk before the pool grows.
    std::vector<unsigned char *> reused = {first, second};
    for (std::size_t i = 2; i < count; i++)
        reused.push_back(static_cast<unsigned char *>(pool_take(pool)));
    std::sort(reused.begin(), reused.end());
    EXPECT_EQ(reused, sorted);
    for (unsigned char *b : reused)
        pool_give(pool, b);
#else
    pool_give(pool, first);
    pool_give(pool, second);
#endif
}

TEST(HashTable, IterationIsByBucketNewestFirstAndWraps)
{
    table_holder h(257);
    EXPECT_EQ(hash_Begin(h.table), nullptr);
    int v[4] = {10, 11, 50, 51};
    hash_Insert(h.table, 5, match_none, &v[2], &v[2]);
    hash_Insert(h.table, 0, match_none, &v[0], &v[0]);
    hash_Insert(h.table, 5 + 257, match_none, &v[3], &v[3]);
    hash_Insert(h.table, 0, match_none, &v[1], &v[1]);
    EXPECT_EQ(iterate(h.table), (std::vector<int>{11, 10, 51, 50}));
    // After the end the cursor starts over.
    EXPECT_EQ(*static_cast<int *>(hash_Advance(h.table)), 11);
    EXPECT_EQ(*static_cast<int *>(hash_Advance(h.table)), 10);
    EXPECT_EQ(*static_cast<int *>(hash_Advance(h.table)), 51);
}

TEST(HashTable, ClearReleasesEachNodeOnce)
{
    table_holder h(3);
    int v[5] = {1, 2, 3, 4, 5};
    for (int i = 0; i < 5; i++)
        hash_Insert(h.table, static_cast<std::uint32_t>(i), match_none, &v[i], &v[i]);
    hash_Insert(h.table, 9, match_none, &v[0], &v[0]);  // the same member twice
    hash_Begin(h.table);
    released.clear();
    hash_Clear(h.table, record_release);
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<int>{1, 1, 2, 3, 4, 5}));
    EXPECT_EQ(hash_Begin(h.table), nullptr);
    EXPECT_EQ(hash_Advance(h.table), nullptr);
}

TEST(HashTable, RemoveAllDropsEveryMatchAndKeepsTheCursorSound)
{
    table_holder h(257);
    int v[4] = {1, 2, 1, 3};
    for (int &x : v)
        hash_Insert(h.table, 4, match_none, &x, &x);
    int key = 1, absent = 9;
    released.clear();
    EXPECT_EQ(hash_RemoveAll(h.table, 4, match_value, &absent, record_release), -1);
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(hash_RemoveAll(h.table, 4, match_value, &key, record_release), 0);
    EXPECT_EQ(released, (std::vector<int>{1, 1}));
    EXPECT_EQ(iterate(h.table), (std::vector<int>{3, 2}));

    // Removing the node under the cursor leaves the iteration sound.
    EXPECT_EQ(*static_cast<int *>(hash_Begin(h.table)), 3);
    int two = 2;
    EXPECT_EQ(hash_RemoveAll(h.table, 4, match_value, &two, record_release), 0);
    EXPECT_EQ(hash_Advance(h.table), nullptr);
    int three = 3;
    EXPECT_EQ(hash_RemoveAll(h.table, 4, match_value, &three, record_release), 0);
    EXPECT_EQ(hash_Begin(h.table), nullptr);
}

}  // namespace
