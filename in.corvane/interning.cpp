#include "interning.h"

#include "hash.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// Texts, address lists and whole values blocks that many entries write out
// (the same boot file or servers on every line of a table without
// templates, the values of the hosts of one template) are kept once while a
// file is read: the reader hands out another link to the value it made for
// an equal one, as tc= does for a template's. Each set holds one link on
// every value it knows and drops them all when the load is over, so a value
// no entry kept goes then.
namespace {

thread_local bool interning = false;

// An open-addressed set of values, a power of two in size or empty, grown
// when half full.
template <typename T> struct intern_set {
    std::vector<T *> slots;
    std::size_t used = 0;
};

template <typename T, typename Same>
T *&probe(intern_set<T> &set, std::uint64_t hash, Same same)
{
    const std::size_t mask = set.slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash ^ (hash >> 32)) & mask;
    while (set.slots[i] && !same(set.slots[i]))
        i = (i + 1) & mask;
    return set.slots[i];
}

// Where the value that same matches is, or the empty slot where it would go.
template <typename T, typename HashOf, typename Same>
T *&intern_slot(intern_set<T> &set, std::uint64_t hash, Same same, HashOf hash_of)
{
    if ((set.used + 1) * 2 > set.slots.size()) {
        intern_set<T> bigger;
        bigger.slots.assign(set.slots.empty() ? 256 : set.slots.size() * 2, nullptr);
        bigger.used = set.used;
        for (T *value : set.slots)
            if (value)
                probe(bigger, hash_of(value), [](const T *) { return false; }) = value;
        set = std::move(bigger);
    }
    return probe(set, hash, same);
}

// Puts value in the empty slot found for it, with the set's own link.
template <typename T> T *keep_interned(intern_set<T> &set, T *&slot, T *value)
{
    slot = value;
    value->linkcount++;
    set.used++;
    return value;
}

template <typename T, typename Release> void drop_interned(intern_set<T> &set, Release release)
{
    for (T *value : set.slots)
        release(value);
    set = intern_set<T>{};
}

thread_local intern_set<shared_string> interned_texts;
thread_local intern_set<in_addr_list> interned_lists;
thread_local intern_set<host_values> interned_values;

std::uint64_t text_hash(std::string_view text)
{
    return mix_octets(key_seed, reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

std::uint64_t list_hash(const in_addr_t *addresses, std::size_t count)
{
    return mix_octets(key_seed ^ count, reinterpret_cast<const std::uint8_t *>(addresses),
                      count * sizeof(in_addr_t));
}

// Blocks are equal when every octet after the link count is: the shared
// values in them are then the same values.
constexpr std::size_t values_key_offset = offsetof(host_values, vendor_magic);
static_assert(sizeof(host_values) % 8 == 0 && values_key_offset == 4);

std::uint64_t values_hash(const host_values *values)
{
    return mix_octets(key_seed, reinterpret_cast<const std::uint8_t *>(values) + values_key_offset,
                      sizeof(host_values) - values_key_offset);
}

bool same_values(const host_values *a, const host_values *b)
{
    return std::memcmp(reinterpret_cast<const char *>(a) + values_key_offset,
                       reinterpret_cast<const char *>(b) + values_key_offset,
                       sizeof(host_values) - values_key_offset) == 0;
}

}  // namespace

shared_string *intern_text(const char *text)
{
    if (!interning)
        return make_shared_string(text);
    shared_string *&slot = intern_slot(
        interned_texts, text_hash(text),
        [&](const shared_string *s) { return std::string_view(text) == s->text; },
        [](const shared_string *s) { return text_hash(s->text); });
    if (!slot)
        return keep_interned(interned_texts, slot, make_shared_string(text));
    slot->linkcount++;
    return slot;
}

in_addr_list *intern_address_list(const in_addr_t *addresses, std::size_t count)
{
    in_addr_list **slot = nullptr;
    if (interning) {
        slot = &intern_slot(
            interned_lists, list_hash(addresses, count),
            [&](const in_addr_list *list) {
                return list->addrcount == count &&
                       std::memcmp(list->addr, addresses, count * sizeof(in_addr_t)) == 0;
            },
            [](const in_addr_list *list) { return list_hash(list->addr, list->addrcount); });
        if (*slot) {
            (*slot)->linkcount++;
            return *slot;
        }
    }
    auto *list = static_cast<in_addr_list *>(
        zalloc_or_die(sizeof(in_addr_list) + count * sizeof(in_addr_t)));
    list->linkcount = 1;
    list->addrcount = static_cast<std::uint32_t>(count);
    std::memcpy(list->addr, addresses, count * sizeof(in_addr_t));
    return slot ? keep_interned(interned_lists, *slot, list) : list;
}

namespace {

// What a load shares beside the interned blocks: one empty block that every
// entry starts with, and the block the last template gave a host that had
// set no value of its own before tc=. The hosts of one template take that
// block with one link, rather than a copy of it field by field that
// interning would then find equal to it.
struct template_result {
    const host_entry *from;
    host_values *values;
    host_flags flags;  // the flags that came with it
};
thread_local host_values *empty_values = nullptr;
thread_local template_result last_template_result{};
thread_local const host_values *last_interned = nullptr;

void forget_template_result()
{
    release_values(last_template_result.values);
    last_template_result = {};
}

}  // namespace

void start_entry_values(host_entry *entry)
{
    if (empty_values) {
        entry->values = empty_values;
        empty_values->linkcount++;
    } else {
        own_values(entry);
    }
}

bool values_untouched(const host_entry *entry)
{
    return empty_values && entry->values == empty_values;
}

host_values *template_result_for(const host_entry *from, host_flags *flags)
{
    if (!last_template_result.values || last_template_result.from != from)
        return nullptr;
    *flags = last_template_result.flags;
    return last_template_result.values;
}

void keep_template_result(const host_entry *from, host_values *values, host_flags flags)
{
    forget_template_result();
    if (!interning)
        return;
    values->linkcount++;
    last_template_result = {from, values, flags};
}

void intern_values(host_entry *entry)
{
    host_values *values = entry->values;
    if (!interning || !values || values == last_interned)
        return;
    host_values *&slot = intern_slot(
        interned_values, values_hash(values),
        [&](const host_values *v) { return same_values(v, values); }, values_hash);
    if (!slot) {
        keep_interned(interned_values, slot, values);
    } else if (slot != values) {
        if (last_template_result.values == values) {
            // The next hosts of the template take the interned block at once.
            slot->linkcount++;
            release_values(values);
            last_template_result.values = slot;
        }
        slot->linkcount++;
        release_values(values);
        entry->values = slot;
    }
    last_interned = entry->values;
}

void begin_interning()
{
    interning = true;
    empty_values = static_cast<host_values *>(zalloc_or_die(sizeof(host_values)));
    empty_values->linkcount = 1;
}

void end_interning()
{
    interning = false;
    drop_interned(interned_texts, release_string);
    drop_interned(interned_lists, release_addr_list);
    drop_interned(interned_values, release_values);
    forget_template_result();
    release_values(empty_values);
    empty_values = nullptr;
    last_interned = nullptr;
}
