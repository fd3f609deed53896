#include "heard.h"

#include "counters.h"

#include <cstdint>
#include <iterator>
#include <gtest/gtest.h>

namespace {

const std::uint8_t client_a[6] = {8, 0, 0x20, 1, 2, 3};
const std::uint8_t client_b[6] = {8, 0, 0x20, 1, 2, 4};

TEST(HeardRequests, AReplyPassesOnlyForTheRequestHeardOnItsInterfaceAndOnlyOnce)
{
    forget_heard_requests();
    note_heard_request(0x1234, client_a, 6, 2, 0, 1000);
    struct row {
        const char *what;
        std::uint32_t xid;
        const std::uint8_t *chaddr;
        int hlen;
        unsigned ifindex;
        std::int64_t now;
    } misses[] = {
        {"other transaction", 0x1235, client_a, 6, 2, 1000},
        {"other client", 0x1234, client_b, 6, 2, 1000},
        {"shorter address", 0x1234, client_a, 5, 2, 1000},
        {"other interface", 0x1234, client_a, 6, 3, 1000},
        {"unknown interface", 0x1234, client_a, 6, 0, 1000},
        {"too late", 0x1234, client_a, 6, 2, 1000 + heard_lifetime_ms + 1},
    };
    for (const row &r : misses) {
        note_heard_request(0x1234, client_a, 6, 2, 0, 1000);
        EXPECT_FALSE(claim_heard_request(r.xid, r.chaddr, r.hlen, r.ifindex, r.now)) << r.what;
        // A miss leaves the request to its own answer, except when it came
        // too late for it.
        EXPECT_EQ(claim_heard_request(0x1234, client_a, 6, 2, 1000),
                  r.now <= 1000 + heard_lifetime_ms)
            << r.what;
    }
    note_heard_request(0x1234, client_a, 6, 2, 0, 1000);
    note_heard_request(0x1234, client_a, 6, 2, 0, 1500);  // the client asked again
    EXPECT_TRUE(claim_heard_request(0x1234, client_a, 6, 2, 1000 + heard_lifetime_ms));
    EXPECT_FALSE(claim_heard_request(0x1234, client_a, 6, 2, 1000 + heard_lifetime_ms));
    // A request whose interface is unknown is not kept.
    note_heard_request(0x99, client_a, 6, 0, 0, 1000);
    EXPECT_FALSE(claim_heard_request(0x99, client_a, 6, 0, 1000));
}

TEST(HeardRequests, AFullTableGivesUpItsOldestRequests)
{
    forget_heard_requests();
    for (std::uint32_t xid = 0; xid <= heard_table_size; xid++)
        note_heard_request(xid, client_a, 6, 2, 0, 1000);
    // A batch at a time, so that a flood costs no pass over the table for
    // each of its requests.
    EXPECT_FALSE(claim_heard_request(0, client_a, 6, 2, 1000));
    EXPECT_FALSE(claim_heard_request(heard_eviction_batch - 1, client_a, 6, 2, 1000));
    EXPECT_TRUE(claim_heard_request(heard_eviction_batch, client_a, 6, 2, 1000));
    EXPECT_TRUE(claim_heard_request(heard_table_size, client_a, 6, 2, 1000));
}

TEST(HeardRequests, AFloodOnOneInterfaceOrFromOneRelayEvictsOnlyItsOwn)
{
    forget_heard_requests();
    counts = {};
    // Real requests on interface 3, directly and through two relays, then
    // a flood from one relay on interface 2 twice the table's size.
    constexpr in_addr_t relay_a = 0x0a000001, relay_b = 0x0a000002, flooder = 0x0a000009;
    struct row {
        std::uint32_t xid;
        unsigned ifindex;
        in_addr_t relay;
    } real[] = {{1, 3, 0}, {2, 3, relay_a}, {3, 3, relay_b}, {4, 2, 0}, {5, 2, relay_a}};
    for (const row &r : real)
        note_heard_request(r.xid, client_a, 6, r.ifindex, r.relay, 1000);
    for (std::uint32_t xid = 100; xid < 100 + 2 * heard_table_size; xid++)
        note_heard_request(xid, client_b, 6, 2, flooder, 1000);
    for (const row &r : real)
        EXPECT_TRUE(claim_heard_request(r.xid, client_a, 6, r.ifindex, 1000)) << r.xid;
    // All but what the table holds at the end was evicted: a batch's room
    // at most is still free.
    const std::uint64_t beyond = 2 * heard_table_size + std::size(real) - heard_table_size;
    EXPECT_GE(counts.heard_evicted, beyond);
    EXPECT_LT(counts.heard_evicted, beyond + heard_eviction_batch);
    // The flood keeps its newest requests.
    EXPECT_FALSE(claim_heard_request(100, client_b, 6, 2, 1000));
    EXPECT_TRUE(claim_heard_request(99 + 2 * heard_table_size, client_b, 6, 2, 1000));

    // A flood of many relays, one request each, on the flooded interface
    // gives up the oldest of those equals, the real ones among them; an
    // interface that holds fewer loses nothing.
    forget_heard_requests();
    for (const row &r : real)
        note_heard_request(r.xid, client_a, 6, r.ifindex, r.relay, 1000);
    for (std::uint32_t xid = 100; xid < 100 + 2 * heard_table_size; xid++)
        note_heard_request(xid, client_b, 6, 2, 0x0b000000 + xid, 1000);
    for (const row &r : real)
        EXPECT_EQ(claim_heard_request(r.xid, client_a, 6, r.ifindex, 1000), r.ifindex == 3)
            << r.xid;

    // Two relays that flood as one share the eviction between them; the
    // one that asked least keeps its request.
    forget_heard_requests();
    note_heard_request(9, client_a, 6, 2, relay_b, 1000);
    for (std::uint32_t xid = 100; xid < 100 + 2 * heard_table_size; xid++)
        note_heard_request(xid, client_b, 6, 2, xid % 2 ? relay_a : flooder, 1000);
    EXPECT_TRUE(claim_heard_request(9, client_a, 6, 2, 1000));
    EXPECT_TRUE(claim_heard_request(99 + 2 * heard_table_size, client_b, 6, 2, 1000));
    EXPECT_TRUE(claim_heard_request(98 + 2 * heard_table_size, client_b, 6, 2, 1000));

    // Requests too old to be answered give way before any live one, and
    // are not counted as evicted.
    forget_heard_requests();
    counts = {};
    for (std::uint32_t xid = 0; xid < heard_table_size; xid++)
        note_heard_request(xid, client_b, 6, 2, flooder, 1000);
    note_heard_request(7, client_a, 6, 3, 0, 1000 + heard_lifetime_ms + 1);
    EXPECT_EQ(counts.heard_evicted, 0u);
    EXPECT_TRUE(claim_heard_request(7, client_a, 6, 3, 1000 + heard_lifetime_ms + 1));
}

} // namespace
