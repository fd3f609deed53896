#include "heard.h"

#include "counters.h"

#include <algorithm>
#include <array>
#include <cstring>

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
    heard_request *oldest;
};
std::array<share_count, 4 * heard_table_size> shares;
std::uint32_t share_stamp = 0;

share_count &share_of(unsigned ifindex, in_addr_t relay, bool whole_interface)
{
    std::uint32_t code = (ifindex * 2654435761u) ^ (relay * 40503u) ^ (whole_interface ? 1u : 0u);
    std::size_t at = code % shares.size();
    for (;;) {
        share_count &share = shares[at];
        if (share.stamp != share_stamp) {
            share = {share_stamp, whole_interface, ifindex, relay, 0, nullptr};
            return share;
        }
        if (share.whole_interface == whole_interface && share.ifindex == ifindex &&
            share.relay == relay)
            return share;
        at = (at + 1) % shares.size();
    }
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

// The slot a new request takes: a free one, else one whose request is too
// old to be answered, else the oldest of the relay (or the clients heard
// directly) that holds the most slots on the interface that holds the most;
// of relays that hold as many, the one with the oldest request.
heard_request &slot_to_take(std::int64_t now_ms)
{
    if (heard_used < heard.size()) {
        while (heard[free_cursor].ifindex != 0)
            free_cursor = (free_cursor + 1) % heard.size();
        heard_used++;
        return heard[free_cursor];
    }
    new_share_pass();
    unsigned busiest_interface = 0;
    std::uint32_t most = 0;
    for (heard_request &slot : heard) {
        if (!alive(slot, now_ms))
            return slot;
        share_count &interface = share_of(slot.ifindex, 0, true);
        if (++interface.count > most) {
            most = interface.count;
            busiest_interface = slot.ifindex;
        }
        share_count &relay = share_of(slot.ifindex, slot.relay, false);
        relay.count++;
        if (!relay.oldest || slot.sequence < relay.oldest->sequence)
            relay.oldest = &slot;
    }
    const share_count *busiest = nullptr;
    for (const heard_request &slot : heard) {
        if (slot.ifindex != busiest_interface)
            continue;
        const share_count &relay = share_of(slot.ifindex, slot.relay, false);
        if (!busiest || relay.count > busiest->count ||
            (relay.count == busiest->count && relay.oldest->sequence < busiest->oldest->sequence))
            busiest = &relay;
    }
    counts.heard_evicted++;
    return *busiest->oldest;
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
