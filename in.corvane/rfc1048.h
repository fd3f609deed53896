#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

// The options the daemon knows: the RFC 1048 vendor-area tags it writes,
// the DHCP tags it reads and sets, and the ones the boot rules read. The
// tools name and decode options by the same table.
inline constexpr std::uint8_t tag_pad = 0;
inline constexpr std::uint8_t tag_subnet_mask = 1;
inline constexpr std::uint8_t tag_time_offset = 2;
inline constexpr std::uint8_t tag_gateway = 3;
inline constexpr std::uint8_t tag_time_server = 4;
inline constexpr std::uint8_t tag_name_server = 5;
inline constexpr std::uint8_t tag_domain_server = 6;
inline constexpr std::uint8_t tag_log_server = 7;
inline constexpr std::uint8_t tag_cookie_server = 8;
inline constexpr std::uint8_t tag_lpr_server = 9;
inline constexpr std::uint8_t tag_impress_server = 10;
inline constexpr std::uint8_t tag_rlp_server = 11;
inline constexpr std::uint8_t tag_host_name = 12;
inline constexpr std::uint8_t tag_boot_size = 13;
inline constexpr std::uint8_t tag_dump_file = 14;
inline constexpr std::uint8_t tag_domain_name = 15;
inline constexpr std::uint8_t tag_swap_server = 16;
inline constexpr std::uint8_t tag_root_path = 17;
inline constexpr std::uint8_t tag_exten_file = 18;
// DHCP (RFC 2132).
inline constexpr std::uint8_t tag_requested_address = 50;
inline constexpr std::uint8_t tag_lease_time = 51;
inline constexpr std::uint8_t tag_overload = 52;
inline constexpr std::uint8_t tag_message_type = 53;
inline constexpr std::uint8_t tag_server_id = 54;
inline constexpr std::uint8_t tag_parameter_list = 55;
inline constexpr std::uint8_t tag_message = 56;
inline constexpr std::uint8_t tag_max_message_size = 57;
inline constexpr std::uint8_t tag_renewal_time = 58;
inline constexpr std::uint8_t tag_rebinding_time = 59;
inline constexpr std::uint8_t tag_vendor_class = 60;
inline constexpr std::uint8_t tag_client_id = 61;
inline constexpr std::uint8_t tag_user_class = 77;  // RFC 3004
inline constexpr std::uint8_t tag_relay_info = 82;  // RFC 3046
// Sub-options of the relay agent information option (RFC 3046).
inline constexpr std::uint8_t relay_circuit_id = 1;
inline constexpr std::uint8_t relay_remote_id = 2;
inline constexpr std::uint8_t tag_client_arch = 93;  // RFC 4578
inline constexpr std::uint8_t tag_ipxe_encap = 175;  // iPXE's own options
inline constexpr std::uint8_t tag_end = 255;

// How an option's value reads.
enum class option_kind {
    address, address_list, int32, uint32, uint16, uint8, text, hex, tag_list, message_type
};

struct option_info {
    std::uint8_t tag;
    const char *name;
    option_kind kind;
};

// clang-format off
inline constexpr option_info known_options[] = {
    {tag_subnet_mask,       "subnet-mask",             option_kind::address},
    {tag_time_offset,       "time-offset",             option_kind::int32},
    {tag_gateway,           "gateways",                option_kind::address_list},
    {tag_time_server,       "time-servers",            option_kind::address_list},
    {tag_name_server,       "ien116-name-servers",     option_kind::address_list},
    {tag_domain_server,     "domain-name-servers",     option_kind::address_list},
    {tag_log_server,        "log-servers",             option_kind::address_list},
    {tag_cookie_server,     "cookie-servers",          option_kind::address_list},
    {tag_lpr_server,        "lpr-servers",             option_kind::address_list},
    {tag_impress_server,    "impress-servers",         option_kind::address_list},
    {tag_rlp_server,        "rlp-servers",             option_kind::address_list},
    {tag_host_name,         "host-name",               option_kind::text},
    {tag_boot_size,         "boot-size",               option_kind::uint16},
    {tag_dump_file,         "dump-file",               option_kind::text},
    {tag_domain_name,       "domain-name",             option_kind::text},
    {tag_swap_server,       "swap-server",             option_kind::address},
    {tag_root_path,         "root-path",               option_kind::text},
    {tag_exten_file,        "extensions-path",         option_kind::text},
    {tag_requested_address, "requested-address",       option_kind::address},
    {tag_lease_time,        "lease-time",              option_kind::uint32},
    {tag_overload,          "overload",                option_kind::uint8},
    {tag_message_type,      "dhcp-message-type",       option_kind::message_type},
    {tag_server_id,         "server-identifier",       option_kind::address},
    {tag_parameter_list,    "parameter-request-list",  option_kind::tag_list},
    {tag_message,           "message",                 option_kind::text},
    {tag_max_message_size,  "max-message-size",        option_kind::uint16},
    {tag_renewal_time,      "renewal-time",            option_kind::uint32},
    {tag_rebinding_time,    "rebinding-time",          option_kind::uint32},
    {tag_vendor_class,      "vendor-class",            option_kind::text},
    {tag_client_id,         "client-identifier",       option_kind::hex},
    {tag_user_class,        "user-class",              option_kind::hex},
    {tag_relay_info,        "relay-agent-information", option_kind::hex},
    {tag_client_arch,       "client-architecture",     option_kind::hex},
    {tag_ipxe_encap,        "ipxe-encapsulated",       option_kind::hex},
};
// clang-format on

// The row of a tag, or nullptr for a tag the daemon does not know.
constexpr const option_info *known_option(std::uint8_t tag)
{
    for (const option_info &row : known_options)
        if (row.tag == tag)
            return &row;
    return nullptr;
}

// DHCP message types (option 53), each with the name it is logged by.
inline constexpr std::uint8_t DHCPDISCOVER = 1;
inline constexpr std::uint8_t DHCPOFFER = 2;
inline constexpr std::uint8_t DHCPREQUEST = 3;
inline constexpr std::uint8_t DHCPDECLINE = 4;
inline constexpr std::uint8_t DHCPACK = 5;
inline constexpr std::uint8_t DHCPNAK = 6;
inline constexpr std::uint8_t DHCPRELEASE = 7;
inline constexpr std::uint8_t DHCPINFORM = 8;
// Indexed by the type; the first and the last are the range taken.
inline constexpr const char *dhcp_type_names[] = {
    nullptr,   "DHCPDISCOVER", "DHCPOFFER",   "DHCPREQUEST", "DHCPDECLINE",
    "DHCPACK", "DHCPNAK",      "DHCPRELEASE", "DHCPINFORM",
};
static_assert(std::size(dhcp_type_names) == DHCPINFORM + 1);

// The vendor class (option 60) of a UEFI HTTP boot client begins with
// this, and is told back to it in the reply.
inline constexpr std::string_view http_client_class = "HTTPClient";

// Calls fn(tag, value) for each option of an area in turn, up to its end
// option. Pads are passed over; an option whose length runs past the area
// ends the walk there, so no value reaches beyond what was received.
template <typename Fn> void for_each_option(std::span<const std::uint8_t> area, Fn fn)
{
    for (std::size_t i = 0; i < area.size();) {
        const std::uint8_t tag = area[i];
        if (tag == tag_pad) {
            i++;
            continue;
        }
        if (tag == tag_end || i + 1 >= area.size())
            return;
        const std::size_t size = area[i + 1];
        if (size > area.size() - i - 2)
            return;
        fn(tag, area.subspan(i + 2, size));
        i += 2 + size;
    }
}
