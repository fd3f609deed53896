#include "decline.h"

#include "clock.h"
#include "readfile.h"

#include <array>
#include <cstring>

std::int64_t decline_seconds = decline_default_seconds;
decline_clock_fn decline_clock = monotonic_seconds;

namespace {

struct declined_address {
    in_addr_t address;  // 0: a free slot
    std::int64_t since;  // monotonic seconds
    std::uint8_t hw_type;  // the declining client
    std::uint8_t hw_addr[client_hw_size];
    std::uint64_t entry_print;  // its entry when it declined
    unsigned generation;  // the table the print was last checked against
};

struct acknowledged {
    in_addr_t address;  // 0: a free slot
    std::int64_t when;
    std::uint8_t hw_type;
    std::uint8_t hw_addr[client_hw_size];
};

std::array<declined_address, declined_slots> declines;
std::size_t decline_count = 0;
std::array<acknowledged, acknowledged_slots> acks;

declined_address *decline_of(in_addr_t address)
{
    for (declined_address &slot : declines)
        if (slot.address == address)
            return &slot;
    return nullptr;
}

void end_decline(declined_address *slot)
{
    *slot = {};
    decline_count--;
}

bool same_client(std::uint8_t type_a, const std::uint8_t *a, std::uint8_t type_b,
                 const std::uint8_t *b)
{
    return type_a == type_b && std::memcmp(a, b, client_hw_size) == 0;
}

// FNV-1a, one octet at a time.
struct print_mix {
    std::uint64_t h = 14695981039346656037ull;
    void octets(const void *data, std::size_t length)
    {
        const auto *p = static_cast<const std::uint8_t *>(data);
        for (std::size_t i = 0; i < length; i++)
            h = (h ^ p[i]) * 1099511628211ull;
    }
    template <typename T> void value(const T &v) { octets(&v, sizeof v); }
};

} // namespace

void note_acknowledged(std::uint8_t hw_type, const std::uint8_t *hw_addr, in_addr_t address,
                       std::int64_t now)
{
    // The client's own slot, else a free one, else the oldest.
    acknowledged *slot = nullptr;
    for (acknowledged &candidate : acks)
        if (candidate.address && same_client(candidate.hw_type, candidate.hw_addr, hw_type, hw_addr))
            slot = &candidate;
    if (!slot) {
        slot = &acks[0];
        for (acknowledged &candidate : acks) {
            if (candidate.address == 0) {
                slot = &candidate;
                break;
            }
            if (candidate.when < slot->when)
                slot = &candidate;
        }
    }
    slot->address = address;
    slot->when = now;
    slot->hw_type = hw_type;
    std::memcpy(slot->hw_addr, hw_addr, client_hw_size);
}

bool take_acknowledged(std::uint8_t hw_type, const std::uint8_t *hw_addr, in_addr_t address,
                       std::int64_t now)
{
    if (address == 0)
        return false;
    for (acknowledged &slot : acks) {
        if (slot.address == address && same_client(slot.hw_type, slot.hw_addr, hw_type, hw_addr)) {
            const bool recent = now - slot.when < decline_after_ack_seconds && now >= slot.when;
            slot = {};
            return recent;
        }
    }
    return false;
}

std::uint64_t entry_print(const host_entry *entry)
{
    print_mix mix;
    if (!entry)
        return mix.h;
    // The entry's own fields, then each value it has, row by row of the
    // field table; shared values by their contents, which differ in place
    // from one load to the next.
    mix.value(entry->flags);
    mix.octets(entry_name(entry), std::strlen(entry_name(entry)) + 1);
    mix.value(entry->ip_addr);
    mix.value(entry->hw_type);
    mix.octets(entry->hw_addr, sizeof entry->hw_addr);
    const host_values *values = entry->values;
    if (!values)
        return mix.h;
    for (const host_field &row : host_fields) {
        if (row.flag == 0 || !has(entry, row.flag))
            continue;
        mix.value(row.flag);
        if (row.string) {
            const shared_string *text = values->*row.string;
            if (text)
                mix.octets(text->text, std::strlen(text->text) + 1);
        } else if (row.list) {
            const in_addr_list *list = values->*row.list;
            if (list) {
                mix.value(list->addrcount);
                mix.octets(list->addr, list->addrcount * sizeof(in_addr_t));
            }
        } else if (row.block) {
            const shared_bindata *block = values->*row.block;
            if (block) {
                mix.value(block->length);
                mix.octets(block->data, block->length);
            }
        } else if (row.address) {
            mix.value(values->*row.address);
        } else if (row.number) {
            mix.value(values->*row.number);
        } else if (row.magic) {
            mix.octets(values->*row.magic, sizeof(values->*row.magic));
        }
    }
    return mix.h;
}

void note_declined_address(in_addr_t address, std::uint8_t hw_type, const std::uint8_t *hw_addr,
                           const host_entry *entry, std::int64_t now)
{
    if (address == 0)
        return;
    declined_address *slot = decline_of(address);
    if (!slot) {
        if (decline_count == declined_slots) {
            declined_address *oldest = &declines[0];
            for (declined_address &candidate : declines)
                if (candidate.since < oldest->since)
                    oldest = &candidate;
            end_decline(oldest);
        }
        slot = decline_of(0);
        decline_count++;
    }
    slot->address = address;
    slot->since = now;
    slot->hw_type = hw_type;
    std::memcpy(slot->hw_addr, hw_addr, client_hw_size);
    slot->entry_print = entry_print(entry);
    slot->generation = database_generation();
}

bool address_declined(in_addr_t address, std::int64_t now)
{
    if (decline_count == 0 || address == 0)
        return false;
    declined_address *slot = decline_of(address);
    if (!slot)
        return false;
    if (now - slot->since >= decline_seconds) {
        end_decline(slot);
        return false;
    }
    // Checked once against each table put in place after the decline.
    if (slot->generation != database_generation()) {
        if (entry_print(find_by_hw(slot->hw_type, slot->hw_addr)) != slot->entry_print) {
            end_decline(slot);
            return false;
        }
        slot->generation = database_generation();
    }
    return true;
}

std::size_t declined_count()
{
    return decline_count;
}

void clear_declines()
{
    declines.fill({});
    decline_count = 0;
    acks.fill({});
}
