#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// RFC 1048 vendor-area tags, as the daemon writes them and the tools read
// them back.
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
inline constexpr std::uint8_t tag_relay_info = 82;  // RFC 3046
inline constexpr std::uint8_t tag_end = 255;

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
