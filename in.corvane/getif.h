#pragma once

#include <cstdint>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Interface addresses as the platform lists them, fetched once.
inline constexpr int interface_list_records = 10;
inline constexpr int interface_record_size = sizeof(ifreq);
inline constexpr int interface_list_size = interface_list_records * interface_record_size;
extern ifreq interface_list[interface_list_records];
// Octets of interface_list filled by the query; 0 until a query succeeds, so
// a failed query is tried again at the next reply that needs the list.
extern int interface_list_length;

// Fills buffer with up to length octets of interface records; returns the
// octets filled, or a negative value on failure.
using interface_query_fn = int (*)(int socket, void *buffer, int length);
extern interface_query_fn interface_query_hook;
int platform_interface_query(int socket, void *buffer, int length);

// Equal leading bits of two addresses in network order, 0 to 32.
int common_prefix_bits(in_addr_t a, in_addr_t b);
// The first listed interface sharing the longest prefix of at least 8 bits
// with destination, or nullptr.
const ifreq *best_interface_for(int socket, in_addr_t destination);
in_addr_t interface_address(const ifreq *record);
// True when address is one of this host's interface addresses.
bool is_own_address(int socket, in_addr_t address);
// The record that carries address, or nullptr.
const ifreq *own_interface(int socket, in_addr_t address);
// The system's index of a record's interface, looked up once per record; 0
// when it has none.
unsigned interface_index(const ifreq *record);

// Room for the control message that makes a datagram leave by one interface.
struct interface_control {
    alignas(cmsghdr) char octets[CMSG_SPACE(sizeof(in_pktinfo))];
};
// Points message's control part at control, filled with an IP_PKTINFO that
// sends the datagram out of record's interface from its address; a record
// whose interface has no index leaves message as it is.
void aim_at_interface(msghdr &message, interface_control &control, const ifreq *record);
