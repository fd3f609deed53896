#include "getif.h"

#include "report.h"

#include <cstring>
#include <sys/ioctl.h>

ifreq interface_list[interface_list_records];
int interface_list_length = 0;
// Indexes of the listed interfaces, filled on first use; 0 = not known yet.
static unsigned interface_indexes[interface_list_records];

int platform_interface_query(int socket, void *buffer, int length)
{
    ifconf request{};
    request.ifc_len = length;
    request.ifc_buf = static_cast<char *>(buffer);
    if (ioctl(socket, SIOCGIFCONF, &request) < 0)
        return -1;
    return request.ifc_len;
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

in_addr_t interface_address(const ifreq *record)
{
    sockaddr_in address;
    std::memcpy(&address, &record->ifr_addr, sizeof address);
    return address.sin_addr.s_addr;
}

// Whole records of the list, fetching it on first use; 0 when unavailable.
static int listed_records(int socket)
{
    if (interface_list_length <= 0) {
        int length = interface_query_hook(socket, interface_list, interface_list_size);
        if (length <= 0) {
            interface_list_length = 0;
            log_report(3, "ioctl SIOCGIFCONF");
            return 0;
        }
        // The platform never fills more than it was offered; a hook might.
        interface_list_length = length > interface_list_size ? interface_list_size : length;
        for (unsigned &index : interface_indexes)
            index = 0;
    }
    return interface_list_length / interface_record_size;
}

const ifreq *best_interface_for(int socket, in_addr_t destination)
{
    if (destination == 0)
        return nullptr;
    int records = listed_records(socket);
    const ifreq *best = nullptr;
    int best_bits = 7;  // a record needs 8 equal leading bits to be chosen
    for (int i = 0; i < records; i++) {
        int bits = common_prefix_bits(destination, interface_address(&interface_list[i]));
        if (bits > best_bits) {
            best_bits = bits;
            best = &interface_list[i];
        }
    }
    return best;
}

const ifreq *own_interface(int socket, in_addr_t address)
{
    if (address == 0)
        return nullptr;
    int records = listed_records(socket);
    for (int i = 0; i < records; i++)
        if (interface_address(&interface_list[i]) == address)
            return &interface_list[i];
    return nullptr;
}

bool is_own_address(int socket, in_addr_t address)
{
    return own_interface(socket, address) != nullptr;
}

unsigned interface_index(const ifreq *record)
{
    if (record < interface_list || record >= interface_list + interface_list_records)
        return if_nametoindex(record->ifr_name);
    unsigned &index = interface_indexes[record - interface_list];
    if (index == 0)
        index = if_nametoindex(record->ifr_name);
    return index;
}

void aim_at_interface(msghdr &message, interface_control &control, const ifreq *record)
{
    unsigned index = interface_index(record);
    if (index == 0)
        return;
    std::memset(control.octets, 0, sizeof control.octets);
    message.msg_control = control.octets;
    message.msg_controllen = sizeof control.octets;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(index);
    info.ipi_spec_dst.s_addr = interface_address(record);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
}
