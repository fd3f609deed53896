#pragma once

// proxyDHCP: on a network whose subnet entry carries px, another server
// gives the addresses and this one tells boot clients alone where to boot
// from. It answers only clients whose vendor class (option 60) begins
// "PXEClient" or "HTTPClient": a DHCPDISCOVER on the BOOTP server port with
// an offer of no address, and a DHCPREQUEST or DHCPINFORM on the PXE boot
// server port (4011) with an acknowledgement sent back where it came from.
// Both carry the boot server and file of the client's bc= rules (or bf=):
// those of its own entry by hardware address, else of the network's. It
// never gives an address, never refuses one, and gives nothing else.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "request.h"

struct checked_request;
struct client_identity;
struct host_entry;

// The PXE boot server port, and its socket when one is open (else -1).
inline constexpr std::uint16_t boot_server_port = 4011;
extern int boot_server_socket;

// Option 43 of a PXE reply holds PXE sub-options; PXE_DISCOVERY_CONTROL
// bit 3 tells the client to take the boot file of this reply, with no
// boot server discovery and no menu.
inline constexpr std::uint8_t pxe_discovery_control = 6;
inline constexpr std::uint8_t discovery_use_boot_file = 1u << 3;

// The px subnet entry of the network a request belongs to, or nullptr: for
// the BOOTP port the network of giaddr, else of an address of the
// interface it came in by; for the boot server port the network of the
// address it came from. nullptr for every request of a file without px.
host_entry *proxy_network_of(const checked_request &request);
// The entry whose rules answer a client of the network: its own by
// hardware address, else the network's.
const host_entry *proxy_entry_for(const checked_request &request, const host_entry *network);
// True when a subnet entry of the database carries px.
bool has_proxy_networks();

// The answer of a proxy: DHCPOFFER to a DHCPDISCOVER on the BOOTP port,
// DHCPACK to a DHCPREQUEST or DHCPINFORM on the boot server port, and only
// to a PXE or HTTP boot client; 0 (no reply) for anything else.
std::uint8_t choose_proxy_reply(std::uint8_t request_type, std::uint8_t classes,
                                bool on_boot_server_port);

// Writes the options of a proxy reply into the message at data from the
// vendor area on: the magic, 53, 54, 60 with the class word of classes
// (boot_class bits), 97 and 61 as the client sent them, 43 for a PXE
// client, then the request's option 82 when to_relay, the end option and
// zero octets up to the returned length (at least 300, at most
// request.reply_limit). 0 when they do not fit.
std::size_t write_proxy_options(std::uint8_t *data, const dhcp_request &request,
                                std::uint8_t classes, std::uint8_t type, in_addr_t server_id,
                                bool to_relay);

// Answers a request of a proxy network (client.entry is the network's px
// entry): the type of the reply sent, 0 for none.
std::uint8_t answer_proxy(const checked_request &request, const client_identity &client);
