/*
 * Keeps a short-lived cache of this host's IPv4 addresses and answers questions about them: which
 * interface suits a destination, whether an address is local, whether it can name a single host.
 * The lookups take their records from current_interfaces, which refills the shared interface_list
 * through interface_query_hook when it is stale. Because a refill replaces the records, a pointer
 * from one lookup must be used up before the next. aim_at_interface stands apart from the cache
 * and prepares a message to leave by a chosen interface.
 */
#include "getif.h"

#include "clock.h"
#include "report.h"

#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <sys/ioctl.h>
#include <unistd.h>

std::vector<interface_record> interface_list;
int interface_list_max_age = interface_list_default_age;
static bool interface_list_read = false;
static std::int64_t interface_list_time = 0;

void forget_interface_list()
{
    interface_list_read = false;
}

static in_addr_t ipv4_of(const sockaddr *address)
{
    sockaddr_in inet;
    // Copying the octets avoids reading a sockaddr through a pointer of another type.
    std::memcpy(&inet, address, sizeof inet);
    return inet.sin_addr.s_addr;
}

// The MTU of the interface of that name, 0 when it cannot be learnt.
static unsigned interface_mtu(int probe, const char *name)
{
    ifreq request{};
    // The request starts zeroed and the last octet is never written, so the name stays terminated
    // even when cut.
    std::strncpy(request.ifr_name, name, sizeof request.ifr_name - 1);
    if (probe < 0 || ioctl(probe, SIOCGIFMTU, &request) < 0 || request.ifr_mtu <= 0)
        return 0;
    return static_cast<unsigned>(request.ifr_mtu);
}

int platform_interface_query(std::vector<interface_record> &records)
{
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) < 0)
        return -1;
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Cleared only once getifaddrs has succeeded: a failed query leaves the caller's records as
    // they were.
    records.clear();
    for (const ifaddrs *a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
            continue;
        interface_record record{};
        std::strncpy(record.name, a->ifa_name, sizeof record.name - 1);
        record.index = if_nametoindex(a->ifa_name);
        record.address = ipv4_of(a->ifa_addr);
        // Without a netmask the address counts as a /32, a network holding only itself.
        record.netmask = a->ifa_netmask ? ipv4_of(a->ifa_netmask) : INADDR_BROADCAST;
        // A probe socket that could not be opened costs only the MTU, which becomes 0; the
        // addresses are still listed.
        record.mtu = interface_mtu(probe, a->ifa_name);
        records.push_back(record);
    }
    if (probe >= 0)
        close(probe);
    freeifaddrs(all);
    return 0;
}
interface_query_fn interface_query_hook = platform_interface_query;

int common_prefix_bits(in_addr_t a, in_addr_t b)
{
    std::uint8_t x[4];
    std::uint8_t y[4];
    std::memcpy(x, &a, sizeof x);
    std::memcpy(y, &b, sizeof y);
    int bits = 0;
    for (int i = 0; i < 4; i++) {
        if (x[i] == y[i]) {
            bits += 8;
            continue;
        }
        for (int mask = 0x80; mask && (x[i] & mask) == (y[i] & mask); mask >>= 1)
            bits++;
        break;
    }
    return bits;
}

// The list as it stands now, read afresh when it is missing or old; empty
// when it cannot be read.
static const std::vector<interface_record> &current_interfaces()
{
    std::int64_t now = monotonic_seconds();
    // With a maximum age of 3, a list read at second 10 still serves second 12 and is replaced at
    // 13.
    if (interface_list_read && now - interface_list_time < interface_list_max_age)
        return interface_list;
    if (interface_query_hook(interface_list) < 0) {
        interface_list.clear();
        interface_list_read = false;
        log_report(3, "getifaddrs: %s", errno_text());
        return interface_list;
    }
    interface_list_read = true;
    interface_list_time = now;
    return interface_list;
}

const interface_record *best_interface_for(int, in_addr_t destination)
{
    if (destination == 0)
        return nullptr;
    const interface_record *best = nullptr;
    int best_bits = 7;  // a record needs 8 equal leading bits to be chosen
    for (const interface_record &record : current_interfaces()) {
        int bits = common_prefix_bits(destination, record.address);
        // Strictly greater, so on a tie the record listed earlier stays.
        if (bits > best_bits) {
            best_bits = bits;
            best = &record;
        }
    }
    return best;
}

const interface_record *own_interface(int, in_addr_t address)
{
    if (address == 0)
        return nullptr;
    for (const interface_record &record : current_interfaces())
        if (record.address == address)
            return &record;
    return nullptr;
}

bool is_own_address(int socket, in_addr_t address)
{
    return own_interface(socket, address) != nullptr;
}

bool on_interface_network(const interface_record &record, in_addr_t address)
{
    return (address & record.netmask) == (record.address & record.netmask);
}

bool interface_faces(int, unsigned index, in_addr_t address)
{
    if (index == 0)
        return false;
    // An interface with several addresses has one record for each, all with the same index, so a
    // failed match does not end the search.
    for (const interface_record &record : current_interfaces())
        if (record.index == index && on_interface_network(record, address))
            return true;
    return false;
}

bool is_unicast_address(int, in_addr_t address)
{
    // The range tests and the host part below need the numeric value, hence host order.
    const std::uint32_t host_order = ntohl(address);
    if (host_order == 0 || host_order == INADDR_BROADCAST || IN_MULTICAST(host_order))
        return false;
    for (const interface_record &record : current_interfaces()) {
        const std::uint32_t mask = ntohl(record.netmask);
        if (mask >= 0xfffffffeu || !on_interface_network(record, address))
            continue;
        const std::uint32_t host = host_order & ~mask;
        if (host == 0 || host == ~mask)
            return false;
    }
    return true;
}

void aim_at_interface(msghdr &message, interface_control &control, unsigned index,
                      in_addr_t source)
{
    if (index == 0)
        return;
    std::memset(control.octets, 0, sizeof control.octets);
    // message only points at control, so control must outlive the send. Both fields must be set
    // before CMSG_FIRSTHDR, which finds the header through them.
    message.msg_control = control.octets;
    message.msg_controllen = sizeof control.octets;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(index);
    info.ipi_spec_dst.s_addr = source;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
}

in_addr_t first_interface_address()
{
    forget_interface_list();
    for (const interface_record &record : current_interfaces())
        if ((ntohl(record.address) >> 24) != IN_LOOPBACKNET)
            return record.address;
    return 0;
}
