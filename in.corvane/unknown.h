#pragma once

// The clients that asked and found no entry, with what they said about
// themselves, so that an operator can see the machines waiting to be added.
// A bounded table keyed by hardware type and address: when it is full the
// client heard least recently gives way, so a flood of forged addresses
// only rolls it over. Noting a client allocates nothing and makes no
// system call.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <span>

struct checked_request;

inline constexpr std::size_t unknown_table_size = 4096;
// Octets kept of each thing a client said; longer ones are cut.
inline constexpr std::size_t unknown_text_size = 64;
inline constexpr std::size_t unknown_chaddr_size = 16;

// Octets as the client sent them, cut to unknown_text_size; printed escaped.
struct unknown_text {
    std::uint8_t length;  // 0: not said
    std::uint8_t octets[unknown_text_size];
};

struct unknown_client {
    std::uint8_t htype;
    std::uint8_t hlen;  // octets of chaddr that count, at most 16
    std::uint8_t chaddr[unknown_chaddr_size];
    std::int64_t first_heard_ms;  // monotonic clock
    std::int64_t last_heard_ms;
    std::uint64_t requests;
    std::uint8_t dhcp_type;  // of the last request: 0 BOOTP, else option 53
    unsigned ifindex;        // the interface it came in by; 0 unknown
    in_addr_t giaddr;        // the relay agent, 0 for none
    bool has_arch;
    std::uint16_t arch;        // option 93, its first architecture
    unknown_text vendor_class;  // 60
    unknown_text user_class;    // 77
    unknown_text ipxe;          // 175, iPXE's encapsulated options
    unknown_text client_id;     // 61
    unknown_text host_name;     // 12
    unknown_text circuit_id;    // 82, sub-option 1
    unknown_text remote_id;     // 82, sub-option 2
};

// Notes a request that found no entry, heard at now_ms (monotonic). What
// the client says is taken from its last request.
void note_unknown_client(const checked_request &request, std::int64_t now_ms);
// The clients in the table, newest first, as many as out holds; the
// pointers stay valid until the next note or forget. Returns how many.
std::size_t newest_unknown_clients(std::span<const unknown_client *> out);
std::size_t unknown_client_count();
void forget_unknown_clients();

// Writes the table, newest first, as commented lines and an entry line to
// copy into the configuration file for each client. now_ms and now_wall
// (seconds since the epoch) turn the monotonic times into dates. Returns
// how many clients were written.
std::size_t write_unknown_stream(std::FILE *stream, std::int64_t now_ms, std::int64_t now_wall);
