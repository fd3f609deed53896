#pragma once

// While a file is read, equal texts, address lists and whole values blocks
// are kept once, and the hosts of one template share the block it gave.

#include "values.h"

#include <cstddef>

void begin_interning();
void end_interning();
// Between begin_interning and end_interning, gives the entry the one block
// equal to its own, so that entries of one template share it whole.
void intern_values(host_entry *entry);
// A shared text (at most value_buffer_size - 1 characters) or address list
// of these contents: while interning, the one made for equal contents, with
// a link more.
shared_string *intern_text(const char *text);
in_addr_list *intern_address_list(const in_addr_t *addresses, std::size_t count);

// The values block an entry starts with: while interning, the one empty
// block of the load.
void start_entry_values(host_entry *entry);
// True while the entry still has the load's empty block.
bool values_untouched(const host_entry *entry);
// The block (and the flags that came with it) that the template `from` last
// gave a host with no values of its own, or null.
host_values *template_result_for(const host_entry *from, host_flags *flags);
void keep_template_result(const host_entry *from, host_values *values, host_flags flags);
