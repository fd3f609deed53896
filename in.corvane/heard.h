#pragma once

// Requests this server heard and left to others to answer. A BOOTREPLY is
// passed on only as the answer to one of them: the same transaction and
// client, heard on the interface the reply's relay address names, and only
// once. Any other reply is no one's answer, whoever sent it.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

inline constexpr std::size_t heard_table_size = 1024;
inline constexpr std::int64_t heard_lifetime_ms = 10 * 1000;
// Requests a full table gives up at once, at most.
inline constexpr std::size_t heard_eviction_batch = heard_table_size / 16;

// Notes a request by its transaction id, client hardware address (hlen
// octets, at most 16), the interface it came in by (0: unknown, which
// nothing answers) and the relay agent that sent it (the datagram's source
// address; 0 for a client heard directly). When the table is full, the
// requests that have outlived heard_lifetime_ms give way first; else the
// oldest requests of the busiest sender on the busiest interface, so that
// a flood on one interface, or from one relay, evicts only its own.
void note_heard_request(std::uint32_t xid, const std::uint8_t *chaddr, int hlen,
                        unsigned ifindex, in_addr_t relay, std::int64_t now_ms);
// True when such a request came in by ifindex within heard_lifetime_ms and
// no reply has claimed it yet; the request is then claimed.
bool claim_heard_request(std::uint32_t xid, const std::uint8_t *chaddr, int hlen,
                         unsigned ifindex, std::int64_t now_ms);
void forget_heard_requests();
