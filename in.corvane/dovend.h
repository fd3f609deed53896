#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <netinet/in.h>

#include "rfc1048.h"

struct host_entry;
struct host_field;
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

// The entry's RFC 1048 options in the order the encoder writes them, each
// the field-table row of that tag; the generic options come last.
inline constexpr std::uint8_t rfc1048_order[] = {
    tag_subnet_mask, tag_gateway,       tag_boot_size,   tag_exten_file,  tag_time_offset,
    tag_swap_server, tag_root_path,     tag_dump_file,   tag_domain_server, tag_domain_name,
    tag_name_server, tag_rlp_server,    tag_time_server, tag_lpr_server,  tag_host_name,
    tag_cookie_server, tag_log_server,
};
// The field-table row of one of those tags.
const host_field &option_field(std::uint8_t tag);
// The label of a "No room" report for an option of this tag: the symbol of
// the row that sends it, else "(generic)".
const char *option_label(std::uint8_t tag);

enum class option_put { absent, written, no_room };
// Writes the entry's option of the row at the cursor when the entry has it;
// no_room when it does not fit whole (an address list keeps the addresses
// that fit). boot_file_size: the octets of the boot file, for bs=auto.
option_put put_field_option(const host_field &row, const host_entry *entry, int boot_file_size,
                            vend_cursor &cursor);

// The RFC 1048 encoder, the one sequencer of every reply's entry options:
// the magic, then the entry's options in rfc1048_order into an area of
// size octets. The mask leads (the gateways only behind it) and the boot
// size follows; of these, what does not fit is left out without a word.
// From the extension file on one octet stays for the end option. The
// extension file stands for every further option (behind its end option
// the area keeps what it held); else the encoder stops at the first option
// that does not fit, and reports it. The generic options come last, each
// one that fits; then the end option and pads. boot_file_size: the octets
// of the boot file, for bs=auto.
void write_rfc1048_area(std::uint8_t *area, std::size_t size, const host_entry *entry,
                        int boot_file_size);
// 0 when list is absent, 1 when fewer than 6 octets are free (nothing is
// written), otherwise the number of addresses that did not fit.
int append_address_option(std::uint8_t tag, const in_addr_list *list, vend_cursor &cursor);
// Copies the stored options that fit; returns the total size of those skipped.
int append_generic_options(const shared_bindata *block, vend_cursor &cursor);
void put_net32(in_addr_t value, std::uint8_t **cursor);

// The octets of a value of size octets as options of at most 255 each
// (RFC 3396); an empty value is one option of length 0.
std::size_t long_option_size(std::size_t size);
// Writes value so split; nothing when it does not fit whole.
bool append_long_option(std::uint8_t tag, std::span<const std::uint8_t> value,
                        vend_cursor &cursor);

// "%s: No room for \"%s\" option" at level 5 with the entry's name.
void report_no_room(const host_entry *entry, const char *label);
