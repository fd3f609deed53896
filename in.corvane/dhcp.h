#pragma once

// Answers DHCP clients from the static bindings of the host table: a DHCP
// message is a BOOTREQUEST whose RFC 1048 area carries a message type.
// Every binding is permanent; between messages only the declined addresses
// and the recent acknowledgements are kept (decline.h).

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>

#include "request.h"
#include "rfc1048.h"
#include "wire.h"

struct host_entry;
struct client_identity;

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
// with the request's option 82, whole (split where it is longer than one
// option holds), its room set aside before option 61 and the entry's
// options. Then the end option and zero octets up to
// the returned length, which is at least 300 and at most
// request.reply_limit. Entry options that do not fit go on in an empty
// file field and then an empty sname field (option 52); each one left out
// even so is reported with the entry's name.
std::size_t write_dhcp_options(std::uint8_t *data, const dhcp_request &request,
                               std::uint8_t type, in_addr_t server_id,
                               std::span<const std::uint8_t> entry_options,
                               const host_entry *entry, bool to_relay = false);
// write_dhcp_options with the entry's own options, the run that the RFC
// 1048 encoder writes for it in an area larger than any reply (the HTTP
// boot client's class in front when http).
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
