#pragma once

#include <cstdint>
#include <netinet/in.h>

struct host_entry;
struct in_addr_list;
struct shared_bindata;

int append_rfc1048_options(const host_entry *entry, std::uint8_t **cursor, int budget);
int append_address_option(std::uint8_t tag, const in_addr_list *list, std::uint8_t **cursor,
                          int *budget);
int append_generic_options(const shared_bindata *block, std::uint8_t **cursor, int *budget);
void put_net32(in_addr_t value, std::uint8_t **cursor);
