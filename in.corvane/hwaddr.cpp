#include "hwaddr.h"

#include "report.h"

#include <cstdio>

const hw_info_row hw_info[hw_type_count] = {
    {0, "Reserved"}, {6, "Ethernet"}, {1, "3Mb Ethernet"}, {0, "AX.25"},
    {1, "ProNET"},   {0, "Chaos"},    {6, "IEEE 802"},     {0, "ARCNET"},
};

const hw_info_row *hw_info_for(int type)
{
    if (type < 0 || type >= hw_type_count)
        return nullptr;
    return &hw_info[type];
}

const char *hw_addr_text(const std::uint8_t *octets, int length)
{
    static char text[3 * hw_text_octets];
    int n = length > hw_text_octets ? hw_text_octets : length;
    char *p = text;
    *p = '\0';
    for (int i = 0; i < n; i++) {
        std::snprintf(p, sizeof text - static_cast<std::size_t>(p - text), i ? ".%02X" : "%02X",
                      octets[i]);
        p += i ? 3 : 2;
    }
    return text;
}

// ARP entries: see install_arp_entry below (request delivery).
int platform_arp_set(const arp_request &)
{
    return 0;
}
arp_set_fn arp_set_hook = platform_arp_set;

void install_arp_entry(int, in_addr_t, const std::uint8_t *, int, int)
{
}
