#pragma once

#include <cstdint>
#include <netinet/in.h>

int lookup_host_addr(const char *name, in_addr_t *address);
int class_netmask(in_addr_t address, in_addr_t *mask);
const std::uint8_t *lookup_hw_by_name(const char *name, int type);
