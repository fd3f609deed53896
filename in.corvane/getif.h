#pragma once

#include <cstdint>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

// One IPv4 address of this host: the interface it is on and its network.
struct interface_record {
    char name[IF_NAMESIZE];
    unsigned index;  // 0 when the system knows no index for the name
    in_addr_t address;
    in_addr_t netmask;
    unsigned mtu;  // 0 when it cannot be learnt
};

// The addresses as the platform lists them, as many as there are. The list
// is read at the first use and again at a use when it is older than
// interface_list_max_age seconds, so addresses added or removed since are
// seen; a failed read is tried again at the next use.
extern std::vector<interface_record> interface_list;
inline constexpr int interface_list_default_age = 3;
extern int interface_list_max_age;
// The next use reads the list afresh.
void forget_interface_list();

// Fills records with this host's IPv4 addresses in the platform's order;
// 0, or -1 with errno set.
using interface_query_fn = int (*)(std::vector<interface_record> &records);
extern interface_query_fn interface_query_hook;
int platform_interface_query(std::vector<interface_record> &records);

// Equal leading bits of two addresses in network order, 0 to 32.
int common_prefix_bits(in_addr_t a, in_addr_t b);
// The first listed address sharing the longest prefix of at least 8 bits
// with destination, or nullptr. A record lives until the next use of the
// list: take what is needed from it at once.
const interface_record *best_interface_for(int socket, in_addr_t destination);
// True when address is one of this host's interface addresses.
bool is_own_address(int socket, in_addr_t address);
// The record that carries address, or nullptr.
const interface_record *own_interface(int socket, in_addr_t address);
// The first address not on a loopback network, read afresh; 0 when none.
in_addr_t first_interface_address();
// True when address lies in the network of record (its address and mask).
bool on_interface_network(const interface_record &record, in_addr_t address);
// True when the interface of this index (0: unknown, never) has address on
// one of its networks.
bool interface_faces(int socket, unsigned index, in_addr_t address);
// True when address names one host: not 0.0.0.0, not the limited broadcast,
// not multicast, and neither the network nor the broadcast address of any
// network of this host's interfaces (a /31 or /32 has neither).
bool is_unicast_address(int socket, in_addr_t address);

// Room for the control message that makes a datagram leave by one interface.
struct interface_control {
    alignas(cmsghdr) char octets[CMSG_SPACE(sizeof(in_pktinfo))];
};
// Points message's control part at control, filled with an IP_PKTINFO that
// sends the datagram out of interface index from address source; index 0
// leaves message as it is.
void aim_at_interface(msghdr &message, interface_control &control, unsigned index,
                      in_addr_t source);
