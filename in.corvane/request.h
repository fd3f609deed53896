#pragma once

// One received datagram as the request path sees it, made once by the
// receive step and passed by reference to the end; nothing changes it.
// Its options are read here alone: what the DHCP answer, the boot rules
// and the name fallback need of them is in the value.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "wire.h"

// The answer to a client's name that a parked request waited for; the
// resolver may not have kept it.
struct name_answer {
    int result;  // 0: found, -1: the name has no address
    in_addr_t address;
};

inline constexpr std::size_t dhcp_list_size = 255;  // the most an option can hold
// Option 82 is echoed whole however many options it came split into: it
// can be no longer than the message it came in.
inline constexpr std::size_t relay_info_capacity = request_buffer_size;

// Why an option 53 cannot be taken: such a message gets no reply at all.
enum class dhcp_type_fault : std::uint8_t {
    none,
    length,    // not 1 octet long
    value,     // not a type from 1 to 8
    disagree,  // two that name different types
};

// What a request says of itself in its options.
struct dhcp_request {
    std::uint8_t type;  // 0: a plain BOOTP request, or a faulty option 53
    dhcp_type_fault fault;
    std::uint8_t fault_value;  // the faulty length or value
    bool has_requested;
    in_addr_t requested;  // option 50
    bool has_server_id;
    in_addr_t server_id;  // option 54
    std::uint8_t overload;  // option 52: overload_file, overload_sname or both
    std::size_t max_message_size;  // option 57 as sent, 0 without one
    std::size_t reply_limit;  // octets of reply message the client takes
    std::size_t wanted_count;  // option 55
    std::uint8_t wanted[dhcp_list_size];
    bool has_client_id;  // option 61, returned as it came
    std::size_t client_id_length;
    std::uint8_t client_id[dhcp_list_size];
    bool has_relay_info;  // option 82, as the relay agent put it in
    std::size_t relay_info_length;
    std::uint8_t relay_info[relay_info_capacity];
};

// Classes a boot rule can ask for, and a request can have.
enum boot_class : std::uint8_t {
    class_ipxe = 1u << 0,  // user class "iPXE", or iPXE's own option 175
    class_http = 1u << 1,  // vendor class beginning http_client_class
    class_pxe = 1u << 2,   // vendor class beginning "PXEClient"
};

// What a request says of the client that sends it, for the boot rules:
// options 60, 77, 93 and 175 of an RFC 1048 area, BOOTP or DHCP (and of
// file and sname where option 52 overloads them).
struct boot_client {
    bool has_arch = false;
    std::uint16_t arch = 0;  // the first code of option 93
    std::uint8_t classes = 0;
};

// Where something the client sent lies in the request's octets; length 0
// when it sent none. An offset, not a pointer, so that a parked copy of the
// request keeps it.
struct said_text {
    std::uint16_t at = 0;
    std::uint8_t length = 0;
};

// What a client says of itself in its options, as sent (the last of each
// where it repeats one), for the record of clients that have no entry.
struct client_said {
    said_text vendor_class;  // 60
    said_text user_class;    // 77
    said_text ipxe;          // 175
    said_text client_id;     // 61
    said_text host_name;     // 12
    said_text circuit_id;    // 82, sub-option 1
    said_text remote_id;     // 82, sub-option 2
};

// Room for a host name taken from a vendor area; no valid name is longer.
inline constexpr std::size_t class_host_name_size = 256;

struct checked_request {
    // The whole BOOTP layout received, and no more than the buffer holds.
    const bootp_msg *message;
    std::size_t length;
    int hlen;  // the hardware-address length, cut to the chaddr field
    sockaddr_in sender;
    unsigned ifindex;  // the receiving interface; 0 when unknown
    dhcp_request dhcp;  // all zero for a plain BOOTP request
    boot_client boot;
    client_said said;
    // A client of the class that names itself: the host name it sends
    // after its vendor class; "" for any other.
    char class_name[class_host_name_size];
    // A parked request served again: the answer it waited for. Its first
    // pass wrote its lines already.
    const name_answer *answer;
};

// The length octets received at octets, in a buffer aligned for a
// bootp_msg with room for one, as a request: 0, or -1 for a datagram that
// cannot be handled. A DHCP message shorter than the BOOTP layout is
// filled up to it with zero octets.
int make_request(std::uint8_t *octets, std::size_t length, const sockaddr_in &sender,
                 unsigned ifindex, checked_request *request);

// read_dhcp_request's result for an option 53 that cannot be taken.
inline constexpr int dhcp_type_faulty = -1;

// Reads the options of the length octets of message at data. Returns the
// message type; 0 for a request that is not DHCP (make_request keeps its
// value all zero then);
// dhcp_type_faulty for one whose option 53 is not a single octet from 1
// to 8 or that names two types (then type is 0 and fault says why). A
// request without the RFC 1048 magic costs one comparison. reply_limit
// follows option 57 for an interface of unknown MTU.
int read_dhcp_request(const std::uint8_t *data, std::size_t length, dhcp_request *out);

// True for a message below the BOOTP size that is still taken: a DHCP
// message of at least dhcp_message_min octets (the magic and an option 53,
// faulty or not).
bool short_dhcp_message(const std::uint8_t *data, std::size_t length);

// The largest reply for this client out of an interface of this MTU (0:
// unknown, counted as 576): min(option 57, MTU) less the IP and UDP
// headers, from dhcp_reply_min to dhcp_reply_ceiling.
std::size_t dhcp_reply_limit(const dhcp_request &request, unsigned mtu);

// The reason of a faulty option 53 as text, in a static buffer.
const char *dhcp_type_fault_text(const dhcp_request &request);
