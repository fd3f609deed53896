#pragma once

// Addresses that clients declined (DHCPDECLINE: the client's ARP probe
// found the address in use) are not offered again for a while. The table is
// bounded: when it is full, the oldest decline makes room. A decline ends
// when its time is up, or at the first look after a reload that changed the
// declining client's entry (the administrator mended the configuration).
//
// A client declines right after its DHCPACK, so a DECLINE is taken only for
// an address acknowledged to that client a moment before: the
// acknowledgements of the last decline_after_ack_seconds are kept, in a
// bounded table of their own.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct host_entry;

inline constexpr std::size_t declined_slots = 256;
inline constexpr std::int64_t decline_default_seconds = 10 * 60;
extern std::int64_t decline_seconds;
// Seconds of the monotonic clock, by which declines and acknowledgements are
// timed; tests may move it.
using decline_clock_fn = std::int64_t (*)();
extern decline_clock_fn decline_clock;

inline constexpr std::int64_t decline_after_ack_seconds = 60;
inline constexpr std::size_t acknowledged_slots = 256;
inline constexpr std::size_t client_hw_size = 16;  // the chaddr field

// Address was acknowledged to the client of this hardware address just now.
void note_acknowledged(std::uint8_t hw_type, const std::uint8_t *hw_addr, in_addr_t address,
                       std::int64_t now);
// True when address was acknowledged to this client within
// decline_after_ack_seconds; the acknowledgement is then used up.
bool take_acknowledged(std::uint8_t hw_type, const std::uint8_t *hw_addr, in_addr_t address,
                       std::int64_t now);

// Address is declined from now on, by the client of that hardware address
// and the entry it was found by.
void note_declined_address(in_addr_t address, std::uint8_t hw_type, const std::uint8_t *hw_addr,
                           const host_entry *entry, std::int64_t now);
// True while address stays declined; a decline whose time is up, or whose
// entry a reload has changed, ends here.
bool address_declined(in_addr_t address, std::int64_t now);
std::size_t declined_count();
// Forgets every decline and acknowledgement.
void clear_declines();

// A digest of the entry's own fields and of its values, equal for two
// entries of any two loads exactly when they answer alike.
std::uint64_t entry_print(const host_entry *entry);
