#pragma once

#include <cstdint>
#include <netinet/in.h>

struct host_entry;
struct in_addr_list;
struct shared_bindata;
struct shared_string;

// The part of a vendor area still free: the next octet to write and the end
// that no write may reach. The budget of an encoder is always end - next, so
// the count and the pointer can never disagree.
struct vend_cursor {
    std::uint8_t *next;
    std::uint8_t *end;
};

inline int vend_budget(const vend_cursor &cursor)
{
    return static_cast<int>(cursor.end - cursor.next);
}

// The one test of whether size more octets fit before the end.
bool vend_fits(const vend_cursor &cursor, int size);

// One option each; nothing is written and false returned when it does not
// fit whole. A net32 value is already in network order; a text goes with its
// NUL and may be at most 254 characters.
bool append_net32_option(std::uint8_t tag, std::uint32_t value, vend_cursor &cursor);
bool append_uint16_option(std::uint8_t tag, std::uint16_t value, vend_cursor &cursor);
bool append_text_option(std::uint8_t tag, const shared_string *text, vend_cursor &cursor);

// Options from the time offset onwards; returns the octets written.
int append_rfc1048_options(const host_entry *entry, vend_cursor &cursor);
// 0 when list is absent, 1 when fewer than 6 octets are free (nothing is
// written), otherwise the number of addresses that did not fit.
int append_address_option(std::uint8_t tag, const in_addr_list *list, vend_cursor &cursor);
// Copies the stored options that fit; returns the total size of those skipped.
int append_generic_options(const shared_bindata *block, vend_cursor &cursor);
void put_net32(in_addr_t value, std::uint8_t **cursor);

// "%s: No room for \"%s\" option" at level 5 with the entry's name.
void report_no_room(const host_entry *entry, const char *label);
