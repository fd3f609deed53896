#include "lookup.h"

#include "report.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

int lookup_host_addr(const char *name, in_addr_t *address)
{
    hostent *host = gethostbyname(name);
    if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list[0])
        return -1;
    std::memcpy(address, host->h_addr_list[0], 4);
    return 0;
}

int class_netmask(in_addr_t address, in_addr_t *mask)
{
    std::uint32_t host_order = ntohl(address);
    std::uint32_t m;
    if ((host_order & 0x80000000u) == 0)
        m = 0xff000000u;
    else if ((host_order & 0xc0000000u) == 0x80000000u)
        m = 0xffff0000u;
    else if ((host_order & 0xe0000000u) == 0xc0000000u)
        m = 0xffffff00u;
    else
        return -1;
    *mask = htonl(m);
    return 0;
}

const std::uint8_t *lookup_hw_by_name(const char *, int type)
{
    log_report(3, "no lookup for HW addr type %d", type);
    return nullptr;
}
