#pragma once

// Answers DHCP clients from the static bindings of the host table: a DHCP
// message is a BOOTREQUEST whose RFC 1048 area carries a message type.
// Every binding is permanent; between messages only the declined addresses
// and the recent acknowledgements are kept (decline.h).

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>

#include "wire.h"

struct host_entry;
struct checked_request;
struct client_identity;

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
// the IP and UDP headers. Option 57 may raise that up to the MTU of the
// interface the reply leaves by; a value below 576 is a client's error and
// counts as 576.
inline constexpr std::size_t dhcp_datagram_default = 576;
inline constexpr std::size_t ip_udp_header_size = 28;
inline constexpr std::size_t dhcp_reply_max = dhcp_datagram_default - ip_udp_header_size;
// A reply is never shorter than a BOOTP message, and never longer than the
// buffer it is built in.
inline constexpr std::size_t dhcp_reply_min = 300;
inline constexpr std::size_t dhcp_reply_ceiling = request_buffer_size;
// The shortest DHCP message: the 236-octet header, the magic, a message type
// option and an end option. Only BOOTP keeps the 300-octet minimum.
inline constexpr std::size_t dhcp_message_min = 244;

inline constexpr std::size_t dhcp_list_size = 255;  // the most an option can hold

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
    std::uint8_t overload;  // option 52: 1 file, 2 sname, 3 both
    std::size_t max_message_size;  // option 57 as sent, 0 without one
    std::size_t reply_limit;  // octets of reply message the client takes
    std::size_t wanted_count;  // option 55
    std::uint8_t wanted[dhcp_list_size];
    bool has_client_id;  // option 61, returned as it came
    std::size_t client_id_length;
    std::uint8_t client_id[dhcp_list_size];
    bool has_relay_info;  // option 82, as the relay agent put it in
    std::size_t relay_info_length;
    std::uint8_t relay_info[dhcp_list_size];
};

// read_dhcp_request's result for an option 53 that cannot be taken.
inline constexpr int dhcp_type_faulty = -1;

// Reads the options of the length octets of message at data. Returns the
// message type; 0 for a request that is not DHCP (then only type is set);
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

// "DHCPACK" and the like; "DHCP" followed by the number for others.
const char *dhcp_type_name(std::uint8_t type);

// What the table says of the client that asks.
struct dhcp_binding {
    in_addr_t address;  // the client's address by its entry, 0 for none
    bool same_client;  // the entry names this chaddr, or no hardware address
    bool declined;  // a client declined the address
};

// The reply to a DHCPDISCOVER, DHCPREQUEST or DHCPINFORM, or 0 for none.
// ciaddr: the request's; server_id_ours: option 54 names this host. A
// DHCPREQUEST is acknowledged only for its own entry's address, and only
// when it names one (option 50 or ciaddr); a declined address is neither
// offered nor acknowledged.
std::uint8_t choose_dhcp_reply(const dhcp_request &request, in_addr_t ciaddr,
                               const dhcp_binding &binding, bool server_id_ours);

// True when entry may answer the client of this hardware address: it names
// that address, or none (a subnet entry).
bool entry_names_client(const host_entry *entry, std::uint8_t htype, const std::uint8_t *chaddr);

// Writes the options of a reply of the given type into the message at
// data, from the vendor area on: the magic, 53, 54, 51 (except for an ACK
// to an INFORM and for a NAK), 61 as the client sent it, then the run of
// options that the RFC 1048 encoder built for the entry (none for a NAK):
// those asked for in option 55 first, in the order asked, the others in
// the encoder's order. A reply to_relay (it goes to the relay agent) ends
// with the request's option 82. Then the end option and zero octets up to
// the returned length, which is at least 300 and at most
// request.reply_limit. Entry options that do not fit go on in an empty
// file field and then an empty sname field (option 52); each one left out
// even so is reported with the entry's name.
std::size_t write_dhcp_options(std::uint8_t *data, const dhcp_request &request,
                               std::uint8_t type, in_addr_t server_id,
                               std::span<const std::uint8_t> entry_options,
                               const host_entry *entry, bool to_relay = false);
// write_dhcp_options with the entry's own options, as the RFC 1048 encoder
// gives them from the field table's rows (the HTTP boot client's class in
// front when http), each written straight into the reply.
std::size_t write_dhcp_entry_options(std::uint8_t *data, const dhcp_request &request,
                                     std::uint8_t type, in_addr_t server_id,
                                     const host_entry *entry, int boot_file_size, bool http,
                                     bool to_relay = false);

// The client's hardware address as colon-separated lower-case octets, as
// DHCP servers log it; in a static buffer.
const char *dhcp_hw_text(const std::uint8_t *octets, int length);

// What a DHCP message gets: an answer (DISCOVER, REQUEST, INFORM), a look
// and no reply (a DECLINE or RELEASE for this server), or nothing. Reads
// the request only.
enum class dhcp_handling : std::uint8_t { answer, notice, none };
dhcp_handling dhcp_handling_of(const checked_request &request);
// Acts on a DHCPDECLINE or DHCPRELEASE for this server, which get no reply.
// A DECLINE is taken only as a real client's would come: with this
// server's identifier, for the address acknowledged to its chaddr within
// decline_after_ack_seconds, by the interface facing that address or from a
// relay agent on its subnet. Any other is counted and changes nothing.
void act_on_dhcp_notice(const checked_request &request, bool quiet);
// Answers a DHCPDISCOVER, DHCPREQUEST or DHCPINFORM from the client
// identified: an offer, an acknowledgement, a refusal or nothing. Returns
// the type of the reply sent, 0 for none.
std::uint8_t answer_dhcp(const checked_request &request, const client_identity &client);
