#include "heard.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::size_t chaddr_size = 16;

struct heard_request {
    std::uint32_t xid;
    unsigned ifindex;  // 0: a free slot
    std::int64_t heard_at;
    std::uint8_t hlen;
    std::uint8_t chaddr[chaddr_size];
};

// A ring: the next request takes the oldest slot. Replies are few, so a
// claim may look at every slot.
std::array<heard_request, heard_table_size> heard;
std::size_t next_slot = 0;

std::uint8_t cut_length(int hlen)
{
    return static_cast<std::uint8_t>(std::clamp(hlen, 0, static_cast<int>(chaddr_size)));
}

} // namespace

void note_heard_request(std::uint32_t xid, const std::uint8_t *chaddr, int hlen,
                        unsigned ifindex, std::int64_t now_ms)
{
    if (ifindex == 0)
        return;
    heard_request &slot = heard[next_slot];
    next_slot = (next_slot + 1) % heard.size();
    slot = {};
    slot.xid = xid;
    slot.ifindex = ifindex;
    slot.heard_at = now_ms;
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
        if (now_ms - slot.heard_at <= heard_lifetime_ms && now_ms >= slot.heard_at)
            found = true;
        slot.ifindex = 0;
    }
    return found;
}

void forget_heard_requests()
{
    heard.fill({});
    next_slot = 0;
}
