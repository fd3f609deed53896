#pragma once

// The port index of the thread's database: the entries bound to a relay
// agent's port by ci= (circuit id) and ri= (remote id), found by the ids of
// option 82 in a relayed request. A rack has some hundreds of them at most:
// one chained table holds them, and a lookup walks its short chains.

#include "values.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// An id of a port as a lookup takes it: absent, or its octets.
struct port_id_view {
    bool present;
    const std::uint8_t *octets;
    std::size_t length;
};
inline constexpr port_id_view no_port_id{false, nullptr, 0};

inline constexpr host_flags port_flags = F_circuit_id | F_remote_id;

// The entry's id of that flag (F_circuit_id or F_remote_id).
port_id_view entry_port_id(const host_entry *entry, host_flags flag);
// True when the entry is bound to the port of these ids: each id it names is
// present with the same octets (an entry with both ids needs both).
bool entry_on_port(const host_entry *entry, port_id_view circuit, port_id_view remote);

// The entry bound to the port of a relayed request. An entry on the
// subnet of giaddr (the relay agent's address on the client's segment) is
// taken before one elsewhere; among them one that names both ids, then one
// that names the circuit id alone, then one that names the remote id alone;
// of equal ones, the last stored.
host_entry *find_by_port(port_id_view circuit, port_id_view remote, in_addr_t giaddr);

// True when a stored entry has the entry's ids and is not on another subnet
// of the same mask: the second entry of one port, refused as a second entry
// of one hardware address is.
bool port_taken(const host_entry *entry);
// Stores the entry under its ids: 0, or -1 when no node could be had.
int store_port(host_entry *entry);

// The entry's ids as the fields that bind it ("ci=\"portA\":ri=..."), in a
// static buffer.
const char *entry_port_text(const host_entry *entry);
