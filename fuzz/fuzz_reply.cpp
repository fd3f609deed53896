// One received reply per input, decoded and formatted the way the query tool
// prints it.
#include "decode.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    decoded_reply reply{};
    if (decode_reply(data, size, &reply) < 0)
        return 0;
    if (reply.option_count > max_decoded_options || reply.vend_length > reply_vend_size ||
        reply.area_length > size - reply_fixed_size || reply.area_length > reply_area_capacity)
        std::abort();
    // Only a DHCP reply's options are read past the 64-octet area.
    std::size_t walked = reply.dhcp_type ? reply.area_length : reply.vend_length;
    for (std::size_t i = 0; i < reply.option_count; i++) {
        const decoded_option &o = reply.options[i];
        if (o.offset + o.length > walked)
            std::abort();
    }
    std::string text = format_reply_text(reply);
    std::string json = format_reply_json(reply, "\"server\":\"x\"");
    if (json.empty() || json.front() != '{' || json.back() != '}')
        std::abort();
    return 0;
}
