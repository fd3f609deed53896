#include "parked.h"

#include "lookup.h"
#include "report.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

struct parked_slot {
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
std::array<parked_slot, max_parked_requests> parked;
std::size_t parked_count = 0;
std::uint64_t parked_sequence = 0;
parked_slot *resumed = nullptr;

// Every parked request that waits for this name has its answer.
void note_answer(const char *name, int result, in_addr_t address)
{
    if (parked_count == 0)
        return;
    for (parked_slot &slot : parked) {
        if (slot.used && !slot.answered && std::strcmp(slot.name, name) == 0) {
            slot.answered = true;
            slot.answer = {result, address};
        }
    }
}

parked_slot *request_to_drop()
{
    // Parked requests counted by source in one pass, in an open-addressed
    // table twice the size of the parked table, so a full table under a
    // flood costs one pass and not one per request.
    struct source_count {
        in_addr_t source;
        std::size_t count;
        bool used;
    };
    static std::array<source_count, 2 * max_parked_requests> counted;
    counted.fill({});
    in_addr_t busiest = 0;
    std::size_t most = 0;
    for (const parked_slot &candidate : parked) {
        if (!candidate.used || candidate.resumed)
            continue;
        std::size_t at = (candidate.source * 2654435761u) % counted.size();
        while (counted[at].used && counted[at].source != candidate.source)
            at = (at + 1) % counted.size();
        counted[at] = {candidate.source, counted[at].count + 1, true};
        if (counted[at].count > most) {
            most = counted[at].count;
            busiest = candidate.source;
        }
    }
    parked_slot *oldest = nullptr;
    for (parked_slot &candidate : parked)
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

void park_request(const checked_request &request, const char *name)
{
    if (!name || name[0] == '\0' || strnlen(name, resolver_name_size) >= resolver_name_size ||
        request.length > request_buffer_size)
        return;
    client_answer_hook = note_answer;
    parked_slot *slot = nullptr;
    for (parked_slot &candidate : parked) {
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
        parked_count--;
    }
    slot->used = true;
    slot->answered = false;
    slot->resumed = false;
    slot->answer = {-1, 0};
    slot->sequence = ++parked_sequence;
    slot->deadline = resolver_clock() + resolve_bound_ms;
    slot->source = request_source(request);
    std::strcpy(slot->name, name);
    std::memcpy(slot->octets, request.message, request.length);
    slot->request = request;
    slot->request.message = reinterpret_cast<const bootp_msg *>(slot->octets);
    slot->request.answer = nullptr;
    parked_count++;
}

bool take_answered_request(checked_request *request)
{
    if (resumed) {
        resumed->used = false;
        resumed->resumed = false;
        resumed = nullptr;
        parked_count--;
    }
    parked_slot *next = nullptr;
    if (parked_count > 0)
        for (parked_slot &slot : parked)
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

std::size_t parked_request_count()
{
    return parked_count;
}

int parked_wait_ms()
{
    if (parked_count == 0)
        return -1;
    std::int64_t now = resolver_clock();
    std::int64_t wait = resolve_bound_ms;
    for (const parked_slot &slot : parked) {
        if (!slot.used)
            continue;
        if (slot.answered)
            return 0;
        if (slot.deadline - now < wait)
            wait = slot.deadline - now;
    }
    return wait > 0 ? static_cast<int>(wait) : 0;
}

void expire_parked_requests()
{
    if (parked_count == 0)
        return;
    std::int64_t now = resolver_clock();
    for (parked_slot &slot : parked) {
        if (!slot.used || slot.answered || slot.resumed || slot.deadline > now)
            continue;
        log_report(3, "can not get IP addr for %s", escaped(slot.name).text);
        slot.used = false;
        parked_count--;
    }
}
