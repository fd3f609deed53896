#include "getif.h"

ifreq interface_list[interface_list_records];
int interface_list_length = 0;

int platform_interface_query(int, void *, int)
{
    return -1;
}
interface_query_fn interface_query_hook = platform_interface_query;

int common_prefix_bits(in_addr_t, in_addr_t)
{
    return 0;
}

const ifreq *best_interface_for(int, in_addr_t)
{
    return nullptr;
}

in_addr_t interface_address(const ifreq *)
{
    return 0;
}

bool is_own_address(int, in_addr_t)
{
    return false;
}
