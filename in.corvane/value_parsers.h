#pragma once

// The value parsers: texts, address lists, addresses, hardware addresses,
// numbers and the generic options, each taken at a cursor into an entry
// text (entry_text.h).

#include "values.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

inline constexpr std::size_t generic_work_size = 64;
inline constexpr std::size_t generic_max_data = 62;

shared_string *take_shared_string(const char **cursor);
// take_shared_string, but between begin_interning and end_interning (the
// loader's reading of a file) equal texts share one value.
shared_string *take_interned_string(const char **cursor);
int append_generic(const char **cursor, shared_bindata **slot, std::uint8_t tag);
in_addr_list *take_address_list(const char **cursor);
int take_inet_address(const char **cursor, in_addr_t *address);
const std::uint8_t *take_hw_address(const char **cursor, int hw_type);
std::uint32_t take_number(const char **cursor);
// Whether the digits of the last take_number ran past 32 bits.
bool number_was_cut();
// Set while an entry's own address (ip=) is read: a part too large for its
// place refuses it, since the cut address is another host's.
bool &refuse_cut_address();
// Set again by take_inet_address when that is why it failed.
bool &address_refused_as_cut();
