#include "held.h"

#include "lookup.h"
#include "report.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

struct held_slot {
    bool used;
    bool answered;
    bool resumed;  // being served again
    name_answer answer;
    std::uint64_t sequence;
    std::int64_t deadline;
    in_addr_t source;  // the address it came from
    checked_request request;  // its message points at octets
    char name[resolver_name_size];
    alignas(8) std::uint8_t octets[request_buffer_size];
};
std::array<held_slot, max_held_requests> held;
std::size_t held_count = 0;
std::uint64_t held_sequence = 0;
held_slot *resumed = nullptr;

// Every held request that waits for this name has its answer.
void note_answer(const char *name, int result, in_addr_t address)
{
    if (held_count == 0)
        return;
    for (held_slot &slot : held) {
        if (slot.used && !slot.answered && std::strcmp(slot.name, name) == 0) {
            slot.answered = true;
            slot.answer = {result, address};
        }
    }
}

// Ties go to the source that reaches the top count first: sources A, B, B, A in table order give
// B, as only a higher count takes over. Within that source the lowest sequence is the oldest.
held_slot *request_to_drop()
{
    // Held requests counted by source in one pass, in an open-addressed
    // table twice the size of the held table, so a full table under a
    // flood costs one pass and not one per request.
    struct source_count {
        in_addr_t source;
        std::size_t count;
        bool used;
    };
    static std::array<source_count, 2 * max_held_requests> counted;
    counted.fill({});
    in_addr_t busiest = 0;
    std::size_t most = 0;
    for (const held_slot &candidate : held) {
        if (!candidate.used || candidate.resumed)
            continue;
        // At most max_held_requests sources go into twice as many places, so the probe always
        // meets its source or a free place.
        std::size_t at = (candidate.source * 2654435761u) % counted.size();
        while (counted[at].used && counted[at].source != candidate.source)
            at = (at + 1) % counted.size();
        counted[at] = {candidate.source, counted[at].count + 1, true};
        if (counted[at].count > most) {
            most = counted[at].count;
            busiest = candidate.source;
        }
    }
    held_slot *oldest = nullptr;
    for (held_slot &candidate : held)
        if (candidate.used && !candidate.resumed && candidate.source == busiest &&
            (!oldest || candidate.sequence < oldest->sequence))
            oldest = &candidate;
    return oldest;
}

} // namespace

in_addr_t request_source(const checked_request &request)
{
    // Not giaddr, which the sender writes: one sender could be any number of
    // sources.
    return request.sender.sin_addr.s_addr;
}

void hold_request(const checked_request &request, const char *name)
{
    if (!name || name[0] == '\0' || strnlen(name, resolver_name_size) >= resolver_name_size ||
        request.length > request_buffer_size)
        return;
    client_answer_hook = note_answer;
    held_slot *slot = nullptr;
    for (held_slot &candidate : held) {
        if (!candidate.used) {
            slot = &candidate;
            break;
        }
    }
    if (!slot) {
        // The oldest request of the source that holds the most gives way,
        // so that no source can hold the table; never one being served
        // again.
        slot = request_to_drop();
        if (!slot)
            return;
        log_report(5, "too many requests wait for names: dropped the one for %s",
                   escaped(slot->name).text);
        // Balances the increment at the end: a reused slot leaves the count as it was.
        held_count--;
    }
    slot->used = true;
    slot->answered = false;
    slot->resumed = false;
    slot->answer = {-1, 0};
    slot->sequence = ++held_sequence;
    slot->deadline = resolver_clock() + resolve_bound_ms;
    slot->source = request_source(request);
    std::strcpy(slot->name, name);
    // The request may itself point into the slot being served again; sparing that slot above keeps
    // the source of this copy intact.
    std::memcpy(slot->octets, request.message, request.length);
    // The copied struct still points at the caller's buffer, so its message is turned to the
    // slot's own octets. The answer is set only when the request is taken.
    slot->request = request;
    slot->request.message = reinterpret_cast<const bootp_msg *>(slot->octets);
    slot->request.answer = nullptr;
    held_count++;
}

bool take_answered_request(checked_request *request)
{
    // The slot given last time is freed first; it is still marked answered and would otherwise be
    // found again below.
    if (resumed) {
        resumed->used = false;
        resumed->resumed = false;
        resumed = nullptr;
        held_count--;
    }
    held_slot *next = nullptr;
    if (held_count > 0)
        for (held_slot &slot : held)
            if (slot.used && slot.answered && (!next || slot.sequence < next->sequence))
                next = &slot;
    if (!next)
        return false;
    next->resumed = true;
    resumed = next;
    *request = next->request;
    request->answer = &next->answer;
    return true;
}

std::size_t held_request_count()
{
    return held_count;
}

int held_wait_ms()
{
    if (held_count == 0)
        return -1;
    std::int64_t now = resolver_clock();
    std::int64_t wait = resolve_bound_ms;
    for (const held_slot &slot : held) {
        if (!slot.used)
            continue;
        // The slot being served again counts here too, so the wait stays 0 until the next
        // take_answered_request frees it.
        if (slot.answered)
            return 0;
        if (slot.deadline - now < wait)
            wait = slot.deadline - now;
    }
    return wait > 0 ? static_cast<int>(wait) : 0;
}

void expire_held_requests()
{
    if (held_count == 0)
        return;
    std::int64_t now = resolver_clock();
    for (held_slot &slot : held) {
        // An answered request is kept past its deadline, as it only waits to be taken. A deadline
        // equal to now counts as passed.
        if (!slot.used || slot.answered || slot.resumed || slot.deadline > now)
            continue;
        log_report(3, "can not get IP addr for %s", escaped(slot.name).text);
        slot.used = false;
        held_count--;
    }
}
