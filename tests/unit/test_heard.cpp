/*
 * Checks when a noted request can be claimed, passing the time in as a number so that no test has
 * to wait. Both tests first empty the table, since its contents outlast a test. A claim must agree
 * in transaction, address, address length and interface and come within heard_lifetime_ms, and a
 * success uses the request up.
 */
#include "heard.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

const std::uint8_t client_a[6] = {8, 0, 0x20, 1, 2, 3};
const std::uint8_t client_b[6] = {8, 0, 0x20, 1, 2, 4};

TEST(HeardRequests, AReplyPassesOnlyForTheRequestHeardOnItsInterfaceAndOnlyOnce)
{
    forget_heard_requests();
    note_heard_request(0x1234, client_a, 6, 2, 1000);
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
    // The request is noted afresh on each pass, because the pass before ended with a claim that
    // used it up.
    for (const row &r : misses) {
        note_heard_request(0x1234, client_a, 6, 2, 1000);
        EXPECT_FALSE(claim_heard_request(r.xid, r.chaddr, r.hlen, r.ifindex, r.now)) << r.what;
        // A miss leaves the request to its own answer, except when it came
        // too late for it.
        EXPECT_EQ(claim_heard_request(0x1234, client_a, 6, 2, 1000),
                  r.now <= 1000 + heard_lifetime_ms)
            << r.what;
    }
    note_heard_request(0x1234, client_a, 6, 2, 1000);
    note_heard_request(0x1234, client_a, 6, 2, 1500);  // the client asked again
    // A claim exactly heard_lifetime_ms after the first note is still in time. The next one fails
    // although the request was noted twice.
    EXPECT_TRUE(claim_heard_request(0x1234, client_a, 6, 2, 1000 + heard_lifetime_ms));
    EXPECT_FALSE(claim_heard_request(0x1234, client_a, 6, 2, 1000 + heard_lifetime_ms));
    // A request whose interface is unknown is not kept.
    note_heard_request(0x99, client_a, 6, 0, 1000);
    EXPECT_FALSE(claim_heard_request(0x99, client_a, 6, 0, 1000));
}

TEST(HeardRequests, AFullTableGivesUpItsOldestRequest)
{
    forget_heard_requests();
    // Runs heard_table_size + 1 times, so the last note finds the table full and request 0 has to
    // make room.
    for (std::uint32_t xid = 0; xid <= heard_table_size; xid++)
        note_heard_request(xid, client_a, 6, 2, 1000);
    EXPECT_FALSE(claim_heard_request(0, client_a, 6, 2, 1000));
    EXPECT_TRUE(claim_heard_request(1, client_a, 6, 2, 1000));
    EXPECT_TRUE(claim_heard_request(heard_table_size, client_a, 6, 2, 1000));
}

} // namespace
