#include "heard.h"

#include "counters.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace {

constexpr std::size_t chaddr_size = 16;

struct heard_request {
    std::uint32_t xid;
    unsigned ifindex;  // 0: a free slot
    in_addr_t relay;   // 0: heard from the client itself
    std::int64_t heard_at;
    std::uint64_t sequence;  // the order of noting: many come within one millisecond
    std::uint8_t hlen;
    std::uint8_t chaddr[chaddr_size];
};

// Replies are few, so a claim may look at every slot; a full table looks at
// every slot too, to find whose request gives way.
std::array<heard_request, heard_table_size> heard;
std::size_t heard_used = 0;
std::size_t free_cursor = 0;
std::uint64_t heard_sequence = 0;

// How many slots an interface, or a relay on an interface, holds: counted
// afresh in one pass whenever a full table must choose. The stamp tells
// this pass's counts from older ones, so nothing is cleared between passes;
// two keys a slot at most leave the table half empty.
struct share_count {
    std::uint32_t stamp;
    bool whole_interface;
    unsigned ifindex;
    in_addr_t relay;
    std::uint32_t count;
    bool listed;  // a relay's count is among those the full table compares
};
std::array<share_count, 4 * heard_table_size> shares;
std::uint32_t share_stamp = 0;

share_count *uncached_share_of(unsigned ifindex, in_addr_t relay, bool whole_interface)
{
    std::uint32_t code = (ifindex * 2654435761u) ^ (relay * 40503u) ^ (whole_interface ? 1u : 0u);
    std::size_t at = code % shares.size();
    for (;;) {
        share_count &share = shares[at];
        if (share.stamp != share_stamp) {
            share = {share_stamp, whole_interface, ifindex, relay, 0, false};
            return &share;
        }
        if (share.whole_interface == whole_interface && share.ifindex == ifindex &&
            share.relay == relay)
            return &share;
        at = (at + 1) % shares.size();
    }
}

// A flood fills the table with requests of one key, so the last share of
// each kind is kept at hand.
share_count &share_of(unsigned ifindex, in_addr_t relay, bool whole_interface)
{
    static share_count *last[2] = {nullptr, nullptr};
    share_count *&at_hand = last[whole_interface ? 1 : 0];
    if (!at_hand || at_hand->stamp != share_stamp || at_hand->ifindex != ifindex ||
        at_hand->relay != relay)
        at_hand = uncached_share_of(ifindex, relay, whole_interface);
    return *at_hand;
}

bool alive(const heard_request &slot, std::int64_t now_ms)
{
    return now_ms - slot.heard_at <= heard_lifetime_ms && now_ms >= slot.heard_at;
}

void new_share_pass()
{
    if (++share_stamp == 0) {
        shares.fill({});
        share_stamp = 1;
    }
}

// Frees slots of a full table. Requests too old to be answered go first,
// all of them. Else the interface that holds the most slots gives up the
// oldest requests of the relays there (the clients heard directly count as
// one) that hold the most, bringing the busiest down to one level, as
// giving up the oldest of the busiest one at a time would: so that a flood
// does not pay a pass over the table for every request, heard_eviction_batch
// go at once.
void make_room(std::int64_t now_ms)
{
    new_share_pass();
    bool freed = false;
    const share_count *busiest_interface = nullptr;
    for (heard_request &slot : heard) {
        if (!alive(slot, now_ms)) {
            slot.ifindex = 0;
            heard_used--;
            freed = true;
            continue;
        }
        share_count &interface = share_of(slot.ifindex, 0, true);
        if (++interface.count > (busiest_interface ? busiest_interface->count : 0))
            busiest_interface = &interface;
        share_of(slot.ifindex, slot.relay, false).count++;
    }
    if (freed)
        return;
    const unsigned chosen = busiest_interface->ifindex;

    // The interface's requests, oldest first, and its relays' counts, most
    // first.
    static std::array<heard_request *, heard_table_size> requests;
    static std::array<std::uint32_t, heard_table_size + 1> held;
    std::size_t n = 0, relays = 0;
    for (heard_request &slot : heard) {
        if (slot.ifindex != chosen)
            continue;
        requests[n++] = &slot;
        share_count &relay = share_of(chosen, slot.relay, false);
        if (!relay.listed) {
            relay.listed = true;
            held[relays++] = relay.count;
        }
    }
    std::sort(requests.begin(), requests.begin() + n,
              [](const heard_request *a, const heard_request *b) {
                  return a->sequence < b->sequence;
              });
    std::sort(held.begin(), held.begin() + relays, std::greater<>());
    held[relays] = 0;
    // The level the busiest relays come down to: the highest at which the
    // m busiest give up a batch between them.
    const std::uint32_t batch = static_cast<std::uint32_t>(heard_eviction_batch);
    std::uint32_t level = 0;
    std::uint64_t top_sum = 0;
    for (std::size_t m = 1; m <= relays; m++) {
        top_sum += held[m - 1];
        if (top_sum - m * static_cast<std::uint64_t>(held[m]) >= batch) {
            level = static_cast<std::uint32_t>((top_sum - batch) / m);
            break;
        }
    }
    std::size_t evicted = 0;
    for (std::size_t i = 0; i < n && evicted < heard_eviction_batch; i++) {
        share_count &relay = share_of(chosen, requests[i]->relay, false);
        if (relay.count <= level)
            continue;
        relay.count--;
        requests[i]->ifindex = 0;
        heard_used--;
        evicted++;
    }
    counts.heard_evicted += evicted;
}

heard_request &slot_to_take(std::int64_t now_ms)
{
    if (heard_used == heard.size())
        make_room(now_ms);
    while (heard[free_cursor].ifindex != 0)
        free_cursor = (free_cursor + 1) % heard.size();
    heard_used++;
    return heard[free_cursor];
}

std::uint8_t cut_length(int hlen)
{
    return static_cast<std::uint8_t>(std::clamp(hlen, 0, static_cast<int>(chaddr_size)));
}

} // namespace

void note_heard_request(std::uint32_t xid, const std::uint8_t *chaddr, int hlen,
                        unsigned ifindex, in_addr_t relay, std::int64_t now_ms)
{
    if (ifindex == 0)
        return;
    heard_request &slot = slot_to_take(now_ms);
    slot = {};
    slot.xid = xid;
    slot.ifindex = ifindex;
    slot.relay = relay;
    slot.heard_at = now_ms;
    slot.sequence = ++heard_sequence;
    slot.hlen = cut_length(hlen);
    std::memcpy(slot.chaddr, chaddr, slot.hlen);
}

bool claim_heard_request(std::uint32_t xid, const std::uint8_t *chaddr, int hlen,
                         unsigned ifindex, std::int64_t now_ms)
{
    if (ifindex == 0)
        return false;
    const std::uint8_t length = cut_length(hlen);
    bool found = false;
    for (heard_request &slot : heard) {
        if (slot.ifindex != ifindex || slot.xid != xid || slot.hlen != length ||
            std::memcmp(slot.chaddr, chaddr, length) != 0)
            continue;
        // A client that asked again was heard more than once; one reply
        // answers them all.
        if (alive(slot, now_ms))
            found = true;
        slot.ifindex = 0;
        heard_used--;
    }
    return found;
}

void forget_heard_requests()
{
    heard.fill({});
    heard_used = 0;
    free_cursor = 0;
}
