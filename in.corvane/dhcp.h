#pragma once

// Answers DHCP clients from the static bindings of the host table: a DHCP
// message is a BOOTREQUEST whose RFC 1048 area carries a message type. No
// state is kept between messages; every binding is permanent.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>

#include "request.h"
#include "rfc1048.h"
#include "wire.h"

struct host_entry;
struct client_identity;

// Addresses that clients declined (DHCPDECLINE: the client found the
// address in use) are not offered again for a while. The table is bounded:
// when it is full, the oldest hold makes room. A hold ends when its time
// is up, or at the first look after a reload that changed the declining
// client's entry (the administrator mended the configuration).
inline constexpr std::size_t decline_hold_slots = 256;
inline constexpr std::int64_t decline_hold_default_seconds = 10 * 60;
extern std::int64_t decline_hold_seconds;

struct decline_hold {
    in_addr_t address;  // 0: a free slot
    std::int64_t since;  // monotonic seconds
    std::uint8_t hw_type;  // the declining client
    std::uint8_t hw_addr[16];
    std::uint64_t entry_print;  // its entry when it declined
    unsigned loads;  // the database load the print was last checked against
};

// Holds address back from now on, for the client of that hardware address
// and the entry it was found by.
void hold_declined_address(in_addr_t address, std::uint8_t hw_type, const std::uint8_t *hw_addr,
                           const host_entry *entry, std::int64_t now);
// True while address is held back; a hold whose time is up, or whose entry
// a reload has changed, is released here.
bool address_held_back(in_addr_t address, std::int64_t now);
std::size_t decline_hold_count();
void clear_decline_holds();
// A digest of everything the entry holds, as the dump writes it.
std::uint64_t entry_print(const host_entry *entry);

// "DHCPACK" and the like; "DHCP" followed by the number for others.
const char *dhcp_type_name(std::uint8_t type);

// What the table says of the client that asks.
struct dhcp_binding {
    in_addr_t address;  // the client's address by its entry, 0 for none
    bool same_client;  // the entry names this chaddr, or no hardware address
    bool held;  // the address is held back after a DHCPDECLINE
};

// The reply to a DHCPDISCOVER, DHCPREQUEST or DHCPINFORM, or 0 for none.
// ciaddr: the request's; server_id_ours: option 54 names this host. A
// DHCPREQUEST is acknowledged only for its own entry's address, and only
// when it names one (option 50 or ciaddr); a held address is neither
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

// Messages that get no reply (DHCPDECLINE, DHCPRELEASE and the like) leave
// a line at most; true for the ones that are answered.
bool dhcp_is_answered(const checked_request &request, bool quiet);
// Answers a DHCPDISCOVER, DHCPREQUEST or DHCPINFORM from the client
// identified: an offer, an acknowledgement, a refusal or nothing.
void answer_dhcp(const checked_request &request, const client_identity &client);
