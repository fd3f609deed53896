#pragma once

// Answers DHCP clients from the static bindings of the host table: a DHCP
// message is a BOOTREQUEST whose RFC 1048 area carries a message type. No
// state is kept between messages; every binding is permanent.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>

#include "wire.h"

struct host_entry;

// Message types (option 53).
inline constexpr std::uint8_t DHCPDISCOVER = 1;
inline constexpr std::uint8_t DHCPOFFER = 2;
inline constexpr std::uint8_t DHCPREQUEST = 3;
inline constexpr std::uint8_t DHCPDECLINE = 4;
inline constexpr std::uint8_t DHCPACK = 5;
inline constexpr std::uint8_t DHCPNAK = 6;
inline constexpr std::uint8_t DHCPRELEASE = 7;
inline constexpr std::uint8_t DHCPINFORM = 8;

// Every client takes a 576-octet IP datagram: 548 octets of message after
// the IP and UDP headers. Option 57 may only lower that here.
inline constexpr std::size_t dhcp_datagram_default = 576;
inline constexpr std::size_t ip_udp_header_size = 28;
inline constexpr std::size_t dhcp_reply_max = dhcp_datagram_default - ip_udp_header_size;
// A reply is never shorter than a BOOTP message.
inline constexpr std::size_t dhcp_reply_min = 300;

inline constexpr std::size_t dhcp_list_size = 255;  // the most an option can hold

// What a request says of itself in its options.
struct dhcp_request {
    std::uint8_t type;  // 0: a plain BOOTP request
    bool has_requested;
    in_addr_t requested;  // option 50
    bool has_server_id;
    in_addr_t server_id;  // option 54
    std::uint8_t overload;  // option 52: 1 file, 2 sname, 3 both
    std::size_t reply_limit;  // octets of reply message the client takes
    std::size_t wanted_count;  // option 55
    std::uint8_t wanted[dhcp_list_size];
    bool has_client_id;  // option 61, returned as it came
    std::size_t client_id_length;
    std::uint8_t client_id[dhcp_list_size];
};

// Reads the options of the length octets of message at data. Returns the
// message type, 0 for a request that is not DHCP (then only type is set).
// A request without the RFC 1048 magic costs one comparison.
int read_dhcp_request(const std::uint8_t *data, std::size_t length, dhcp_request *out);

// "DHCPACK" and the like; "DHCP" followed by the number for others.
const char *dhcp_type_name(std::uint8_t type);

// The reply to a DHCPDISCOVER, DHCPREQUEST or DHCPINFORM, or 0 for none.
// address: the client's address by its entry; ciaddr: the request's;
// server_id_ours: option 54 names this host.
std::uint8_t choose_dhcp_reply(const dhcp_request &request, in_addr_t ciaddr,
                               in_addr_t address, bool server_id_ours);

// Writes the options of a reply of the given type into the message at
// data, from the vendor area on: the magic, 53, 54, 51 (except for an ACK
// to an INFORM and for a NAK), 61 as the client sent it, then the run of
// options that the RFC 1048 encoder built for the entry (none for a NAK),
// the end option and zero octets up to the returned length, which is at
// least 300 and at most request.reply_limit. When the entry's options do
// not all fit, those asked for in option 55 go first, in the order asked;
// each one left out is reported with the entry's name.
std::size_t write_dhcp_options(std::uint8_t *data, const dhcp_request &request,
                               std::uint8_t type, in_addr_t server_id,
                               std::span<const std::uint8_t> entry_options,
                               const host_entry *entry);

// The client's hardware address as colon-separated lower-case octets, as
// DHCP servers log it; in a static buffer.
const char *dhcp_hw_text(const std::uint8_t *octets, int length);
