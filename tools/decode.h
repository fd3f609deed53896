#pragma once

// Decoding of BOOTP replies for the operator tools. Works on a buffer and a
// length only, so a malformed or hostile reply can never make it read past
// what was received.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rfc1048.h"
#include "wire.h"

inline constexpr std::size_t reply_fixed_size = vend_offset;  // everything before vend
inline constexpr std::size_t reply_vend_size = vend_size;
// A DHCP reply's options run on past the 64-octet area, up to the end of
// what was received (at most a 1536-octet message).
inline constexpr std::size_t reply_area_capacity = request_buffer_size - reply_fixed_size;
inline constexpr std::size_t reply_chaddr_size = chaddr_size;
inline constexpr std::size_t reply_sname_size = sname_size;
inline constexpr std::size_t reply_file_size = file_size;
// The largest area holds at most this many options of two octets each.
inline constexpr std::size_t max_decoded_options = reply_area_capacity / 2;

enum class vendor_form { none, rfc1048, zor, other };

struct decoded_option {
    std::uint8_t tag;
    std::uint8_t length;  // data octets actually present
    std::uint16_t offset;  // of the data within the vendor area
};

struct decoded_zor {
    std::uint32_t flags;  // host byte order, as the server's host wrote it
    std::uint32_t subnet_mask, gateway;  // network byte order
    std::uint32_t domain_server[2], name_server[2], time_server[2];
};

struct decoded_reply {
    std::size_t length;  // octets received
    std::uint8_t op, htype, hlen, hops;
    std::uint32_t xid;  // host order
    std::uint16_t secs;
    std::uint32_t ciaddr, yiaddr, siaddr, giaddr;  // network byte order
    std::uint8_t chaddr[reply_chaddr_size];
    char sname[reply_sname_size + 1];
    char file[reply_file_size + 1];
    std::uint8_t vend[reply_area_capacity];
    std::size_t vend_length;  // below 64 when the reply was cut short
    // Octets received from the vendor area on; the options of a DHCP reply
    // (one with a message type, option 53) are walked over all of them.
    std::size_t area_length;
    std::uint8_t dhcp_type;  // 0 for a plain BOOTP reply

    vendor_form form;
    decoded_option options[max_decoded_options];
    std::size_t option_count;
    std::size_t pad_count;
    bool end_seen;
    // An option whose length runs past the vendor area; its present octets
    // are kept as the last option and the walk stops there.
    bool option_cut;
    decoded_zor zor;
};

// Decodes length octets at data. Returns 0, or -1 when the reply is shorter
// than the fixed fields (out is then left alone).
int decode_reply(const std::uint8_t *data, std::size_t length, decoded_reply *out);

const char *option_name(std::uint8_t tag);  // nullptr for tags without a name
option_kind option_kind_of(std::uint8_t tag);

// The reply as readable lines, and as one JSON object (no trailing newline)
// that begins with extra_members (already formatted "name":value pairs) when
// they are given.
std::string format_reply_text(const decoded_reply &reply);
std::string format_reply_json(const decoded_reply &reply, const std::string &extra_members = {});

// Helpers shared with the tools' own output.
std::string dotted(std::uint32_t network_order);
std::string hex_octets(const std::uint8_t *octets, std::size_t length, char separator);
std::string json_string(const std::string &text);

// A hardware address as operators write it: octets separated by ':', '.' or
// '-' (one or two hex digits each), or a run of two-digit octets with an
// optional leading 0x. Returns the number of octets, or -1.
int parse_hw_address(const char *text, std::uint8_t *octets, std::size_t capacity);

// The options a request names its client by, as the tools send them from
// --arch (option 93: a bc= name in any case, efi-x64, or a code, 7),
// --user-class (77) and --vendor-class (60, 1 to max_class_text characters
// each), whole, tag and length first; one of each, the last given.
inline constexpr std::size_t max_class_text = 32;
enum class class_switch { arch, user_class, vendor_class };
using class_option_set = std::array<std::vector<std::uint8_t>, 3>;
// Takes one switch's text into its place; nullptr, or the usage error (a
// format for the text) when the text is not one.
const char *take_class_switch(class_switch which, const char *text, class_option_set &options);
