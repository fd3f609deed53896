#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct hw_info_row {
    std::uint8_t addr_len;
    const char *type_name;
};
inline constexpr int hw_type_count = 8;
extern const hw_info_row hw_info[hw_type_count];

// Row of a hardware type, or nullptr for a type that has none.
const hw_info_row *hw_info_for(int type);

// "%02X" octets joined by '.', at most 6 of them, in one static buffer.
inline constexpr int hw_text_octets = 6;
const char *hw_addr_text(const std::uint8_t *octets, int length);

// A relay agent's circuit or remote id as the configuration file writes it:
// "text" in quotes when every octet is a character that reads back so, else
// its octets as "%02X" joined by '.' (an empty id is ""). It always fits.
inline constexpr std::size_t relay_id_text_size = 3 * 255 + 1;
void relay_id_text(const std::uint8_t *octets, std::size_t length,
                   char (&text)[relay_id_text_size]);
// The fields that bind an entry to the port of these ids ("ci=\"portA\"" and
// "ri=...", joined by ':'; a null id is absent), or "none"; in a static buffer.
const char *port_fields_text(const std::uint8_t *circuit, std::size_t circuit_length,
                             const std::uint8_t *remote, std::size_t remote_length);

// Enters address and hardware address as a temporary, complete ARP entry;
// an address longer than arp_hw_octets is cut to fit. A refusal is reported;
// the result is 0 when the entry was made, -1 when it was refused.
int install_arp_entry(int socket, in_addr_t address, const std::uint8_t *octets, int length,
                      int hw_type);

// Drops every capability but CAP_NET_ADMIN, which the ARP entries need,
// from the effective, permitted, inheritable and ambient sets, and from the
// bounding set where the process may lower it; CAP_NET_ADMIN stays only
// where the process had it. With a user (not nullptr) the process becomes
// that user, with its group and supplementary groups, keeping CAP_NET_ADMIN
// alone. Called once the socket is bound. A failure is reported and ends
// the process.
void keep_only_arp_capability(const char *user);

// The ARP cache request: address, hardware type and the hardware octets
// (at most arp_hw_octets of them). Returns the platform's result, negative
// on failure with errno set.
inline constexpr int arp_hw_octets = 14;
struct arp_request {
    in_addr_t address;
    int hw_type;
    std::uint8_t octets[arp_hw_octets];
    int length;
};
using arp_set_fn = int (*)(const arp_request &request);
extern arp_set_fn arp_set_hook;
int platform_arp_set(const arp_request &request);
