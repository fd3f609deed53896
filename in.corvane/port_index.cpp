/*
 * Finds a host entry by the port its client is on, as named by a circuit id, a remote id or both.
 * Storing, duplicate checks and lookups all hash the two ids through one function, so an entry's
 * ids must stay unchanged while it is in the index. The hash only narrows the search; the
 * comparison callbacks then check the full ids and, where it matters, the subnet. Everything works
 * on the port index of the calling thread's database, and without one lookups find nothing and
 * storing fails.
 */
#include "port_index.h"

#include "database.h"
#include "hash.h"
#include "hwaddr.h"
#include "key_index.h"
#include "rfc1048.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Absent ids are equal to each other, but not to a present id of length zero.
bool same_port_id(port_id_view a, port_id_view b)
{
    return a.present == b.present &&
           (!a.present || (a.length == b.length && std::memcmp(a.octets, b.octets, a.length) == 0));
}

// The hash of exactly these ids, each one's presence and length before it,
// so that an id alone and the same octets as the other id differ.
std::uint32_t port_code(port_id_view circuit, port_id_view remote)
{
    std::uint8_t key[2 * (2 + relay_id_capacity)];
    std::size_t n = 0;
    for (const port_id_view &id : {circuit, remote}) {
        // The cut keeps the copy inside key. Ids that differ only beyond it share a code and are
        // told apart by same_port_id, which compares full lengths.
        const std::size_t length = id.present ? std::min(id.length, relay_id_capacity) : 0;
        key[n++] = id.present;
        key[n++] = static_cast<std::uint8_t>(length);
        if (length)
            std::memcpy(key + n, id.octets, length);
        n += length;
    }
    return hash_Code(key, static_cast<unsigned>(n));
}

std::uint32_t port_code_of(const host_entry *entry)
{
    return port_code(entry_port_id(entry, F_circuit_id), entry_port_id(entry, F_remote_id));
}

// False for an entry without an address or mask, so such an entry can be found only in the round
// that ignores giaddr.
bool on_subnet_of(const host_entry *entry, in_addr_t address)
{
    if (!has(entry, F_ip_addr) || !has(entry, F_subnet_mask))
        return false;
    const in_addr_t mask = entry->values->subnet_mask;
    return (entry->ip_addr & mask) == (address & mask);
}

struct port_probe {
    port_id_view circuit;
    port_id_view remote;
    in_addr_t giaddr;
    bool by_subnet;  // only an entry whose subnet holds giaddr
};

// Presence must agree too: an entry with both ids is not found by a probe that has the circuit id
// alone.
int cmp_port_probe(const void *key, const void *member)
{
    const auto *probe = static_cast<const port_probe *>(key);
    const auto *entry = static_cast<const host_entry *>(member);
    return same_port_id(probe->circuit, entry_port_id(entry, F_circuit_id)) &&
           same_port_id(probe->remote, entry_port_id(entry, F_remote_id)) &&
           (!probe->by_subnet || on_subnet_of(entry, probe->giaddr));
}

// As cmp_hw_subnet: the same ids are one port twice, unless the two entries
// lie on different subnets of one mask (two relay agents that name their
// ports alike).
int cmp_port_subnet(const void *key, const void *member)
{
    const auto *fresh = static_cast<const host_entry *>(key);
    const auto *stored = static_cast<const host_entry *>(member);
    if (!same_port_id(entry_port_id(fresh, F_circuit_id), entry_port_id(stored, F_circuit_id)) ||
        !same_port_id(entry_port_id(fresh, F_remote_id), entry_port_id(stored, F_remote_id)))
        return 0;
    const in_addr_t mask = mask_of(fresh);
    const bool other_subnet = mask == mask_of(stored) &&
                              (address_of(fresh) & mask) != (address_of(stored) & mask);
    return !other_subnet;
}

} // namespace

// The view points into the entry's own id data, so it must not outlive that.
port_id_view entry_port_id(const host_entry *entry, host_flags flag)
{
    if (!has(entry, flag))
        return no_port_id;
    const shared_bindata *id =
        flag == F_circuit_id ? entry->values->circuit_id : entry->values->remote_id;
    return {true, id->data, id->length};
}

// An id the entry lacks accepts whatever was seen, unlike in the index lookup. The port_flags test
// keeps an entry with neither id from matching everyone.
bool entry_on_port(const host_entry *entry, port_id_view circuit, port_id_view remote)
{
    auto names = [](port_id_view own, port_id_view seen) {
        return !own.present || same_port_id(own, seen);
    };
    return has(entry, port_flags) && names(entry_port_id(entry, F_circuit_id), circuit) &&
           names(entry_port_id(entry, F_remote_id), remote);
}

host_entry *find_by_port(port_id_view circuit, port_id_view remote, in_addr_t giaddr)
{
    hash_table *index = thread_database().table.port_index;
    if (!index || (!circuit.present && !remote.present))
        return nullptr;
    const bool both = circuit.present && remote.present;
    // With one id present the first key is left empty and skipped, since it would only repeat one
    // of the others.
    const port_probe keys[] = {
        {both ? circuit : no_port_id, both ? remote : no_port_id, giaddr, true},
        {circuit, no_port_id, giaddr, true},
        {no_port_id, remote, giaddr, true},
    };
    std::uint32_t codes[std::size(keys)];
    for (std::size_t k = 0; k < std::size(keys); k++)
        codes[k] = port_code(keys[k].circuit, keys[k].remote);
    // Subnet outranks precision: an entry with only the circuit id on giaddr's subnet wins over
    // one with both ids elsewhere.
    for (const bool by_subnet : {true, false}) {
        for (std::size_t k = 0; k < std::size(keys); k++) {
            port_probe probe = keys[k];
            if (!probe.circuit.present && !probe.remote.present)
                continue;
            probe.by_subnet = by_subnet;
            if (void *found = hash_Find(index, codes[k], cmp_port_probe, &probe))
                return static_cast<host_entry *>(found);
        }
    }
    return nullptr;
}

// Ask before store_port: once stored, an entry clashes with itself.
bool port_taken(const host_entry *entry)
{
    hash_table *index = thread_database().table.port_index;
    return index && hash_Contains(index, port_code_of(entry), cmp_port_subnet, entry);
}

int store_port(host_entry *entry)
{
    hash_table *index = thread_database().table.port_index;
    return index ? hash_Prepend(index, port_code_of(entry), entry) : -1;
}

const char *entry_port_text(const host_entry *entry)
{
    const port_id_view circuit = entry_port_id(entry, F_circuit_id);
    const port_id_view remote = entry_port_id(entry, F_remote_id);
    return port_fields_text(circuit.present ? circuit.octets : nullptr, circuit.length,
                            remote.present ? remote.octets : nullptr, remote.length);
}
