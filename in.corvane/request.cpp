#include "request.h"

#include "rfc1048.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace {

// The vendor class of clients that name themselves instead of being listed.
constexpr std::string_view norvalix_class = "Norvalix";

in_addr_t address_at(const std::uint8_t *p)
{
    in_addr_t address;
    std::memcpy(&address, p, sizeof address);
    return address;
}

void append_list(std::uint8_t *list, std::size_t capacity, std::size_t *count,
                 const std::uint8_t *data, std::size_t size)
{
    // A list given in several options is one list (RFC 3396); what does
    // not fit the buffer is left out.
    std::size_t n = std::min(size, capacity - *count);
    std::memcpy(list + *count, data, n);
    *count += n;
}

// An option 53 is taken only as one octet naming a type from 1 to 8, and
// only when every option 53 of the message names the same type: a message
// that could be read two ways is not answered at all.
void note_message_type(std::size_t size, const std::uint8_t *value, dhcp_request *out)
{
    if (out->fault != dhcp_type_fault::none)
        return;
    if (size != 1) {
        out->fault = dhcp_type_fault::length;
        out->fault_value = static_cast<std::uint8_t>(size);
    } else if (value[0] < DHCPDISCOVER || value[0] > DHCPINFORM) {
        out->fault = dhcp_type_fault::value;
        out->fault_value = value[0];
    } else if (out->type != 0 && out->type != value[0]) {
        out->fault = dhcp_type_fault::disagree;
        out->fault_value = value[0];
    } else {
        out->type = value[0];
    }
}

// One run of options from begin up to end or its end option. Returns the
// overload value seen, 0 for none.
std::uint8_t read_options(const std::uint8_t *data, std::size_t begin, std::size_t end,
                          dhcp_request *out)
{
    std::uint8_t overload = 0;
    for_each_option({data + begin, end - begin}, [&](std::uint8_t tag,
                                                     std::span<const std::uint8_t> option) {
        const std::size_t size = option.size();
        const std::uint8_t *value = option.data();
        switch (tag) {
        case tag_message_type:
            note_message_type(size, value, out);
            break;
        case tag_requested_address:
            if (size == 4) {
                out->has_requested = true;
                out->requested = address_at(value);
            }
            break;
        case tag_server_id:
            if (size == 4) {
                out->has_server_id = true;
                out->server_id = address_at(value);
            }
            break;
        case tag_overload:
            if (size == 1)
                overload = value[0];
            break;
        case tag_max_message_size:
            if (size == 2)
                out->max_message_size = (std::size_t{value[0]} << 8) | value[1];
            break;
        case tag_parameter_list:
            append_list(out->wanted, dhcp_list_size, &out->wanted_count, value, size);
            break;
        case tag_client_id:
            out->has_client_id = true;
            append_list(out->client_id, dhcp_list_size, &out->client_id_length, value, size);
            break;
        case tag_relay_info:
            out->has_relay_info = true;
            append_list(out->relay_info, relay_info_capacity, &out->relay_info_length, value,
                        size);
            break;
        default:
            break;
        }
    });
    return overload;
}

bool begins(std::span<const std::uint8_t> data, std::string_view prefix)
{
    return data.size() >= prefix.size() &&
           std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

bool says_ipxe(std::span<const std::uint8_t> data)
{
    constexpr std::string_view ipxe = "iPXE";
    // iPXE sends its class as bare text; RFC 3004 clients send a list of
    // classes, each after its length.
    if (data.size() == ipxe.size() && begins(data, ipxe))
        return true;
    for (std::size_t i = 0; i < data.size();) {
        std::size_t n = data[i];
        if (n == 0 || i + 1 + n > data.size())
            return false;
        if (n == ipxe.size() && begins(data.subspan(i + 1, n), ipxe))
            return true;
        i += 1 + n;
    }
    return false;
}

// Where value lies in the octets from base on.
said_text said_at(const std::uint8_t *base, std::span<const std::uint8_t> value)
{
    return {static_cast<std::uint16_t>(value.data() - base), static_cast<std::uint8_t>(value.size())};
}

// Notes each boot option of one area, and where each thing the client says
// of itself lies (base is the message's first octet); returns the overload
// option's value.
std::uint8_t read_boot_area(std::span<const std::uint8_t> area, const std::uint8_t *base,
                            boot_client &client, client_said &said)
{
    std::uint8_t overload = 0;
    for_each_option(area, [&](std::uint8_t tag, std::span<const std::uint8_t> data) {
        switch (tag) {
        case tag_client_arch:
            if (data.size() >= 2) {
                client.has_arch = true;
                client.arch = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
            }
            break;
        case tag_user_class:
            if (says_ipxe(data))
                client.classes |= class_ipxe;
            said.user_class = said_at(base, data);
            break;
        case tag_ipxe_encap:
            client.classes |= class_ipxe;
            said.ipxe = said_at(base, data);
            break;
        case tag_vendor_class:
            if (begins(data, http_client_class))
                client.classes |= class_http;
            else if (begins(data, "PXEClient"))
                client.classes |= class_pxe;
            said.vendor_class = said_at(base, data);
            break;
        case tag_client_id:
            said.client_id = said_at(base, data);
            break;
        case tag_host_name:
            said.host_name = said_at(base, data);
            break;
        case tag_relay_info:
            for_each_option(data, [&](std::uint8_t sub, std::span<const std::uint8_t> part) {
                if (sub == relay_circuit_id)
                    said.circuit_id = said_at(base, part);
                else if (sub == relay_remote_id)
                    said.remote_id = said_at(base, part);
            });
            break;
        case tag_overload:
            if (data.size() == 1)
                overload = data[0];
            break;
        default:
            break;
        }
    });
    return overload;
}

// The boot options of any RFC 1048 area, a plain BOOTP request's too, and
// what the client says of itself there.
void read_boot_client(std::span<const std::uint8_t> message, boot_client &client,
                      client_said &said)
{
    client = {};
    said = {};
    if (message.size() < vend_offset + magic_size ||
        std::memcmp(message.data() + vend_offset, vm_rfc1048, magic_size) != 0)
        return;
    const std::uint8_t *base = message.data();
    std::uint8_t overload =
        read_boot_area(message.subspan(vend_offset + magic_size), base, client, said);
    if (overload & overload_file)
        read_boot_area(message.subspan(file_offset, file_size), base, client, said);
    if (overload & overload_sname)
        read_boot_area(message.subspan(sname_offset, sname_size), base, client, said);
}

// The host name that a client of norvalix_class sends, into name (""
// for none). The class option's value is followed directly by a length
// octet and the name, without a tag of its own; a later option 12 names
// it instead. Only the first 64 octets of the area are walked, but a
// length near their end may point behind them, up to what was received.
void read_class_name(std::span<const std::uint8_t> message, char (&name)[class_host_name_size])
{
    name[0] = '\0';
    const std::uint8_t *base = message.data();
    const std::size_t limit = message.size();
    if (std::memcmp(base + vend_offset, vm_rfc1048, magic_size) != 0)
        return;
    // The octet at vendor-area position i, when the client sent it.
    auto octet_at = [&](std::size_t i, std::uint8_t *value) {
        if (vend_offset + i >= limit)
            return false;
        *value = base[vend_offset + i];
        return true;
    };

    bool matched = false;
    bool have_name = false;
    std::size_t name_at = 0;
    std::size_t i = magic_size;
    while (i < vend_size) {
        std::uint8_t tag = base[vend_offset + i];
        if (tag == tag_pad) {
            i++;
            continue;
        }
        if (tag == tag_end)
            break;
        std::uint8_t length;
        if (!octet_at(i + 1, &length))
            break;
        if (tag == tag_vendor_class) {
            std::size_t class_at = vend_offset + i + 2;
            if (length != norvalix_class.size() || class_at + norvalix_class.size() > limit ||
                std::memcmp(base + class_at, norvalix_class.data(), norvalix_class.size()) != 0)
                return;
            matched = true;
            std::size_t name_length_at = i + 2 + norvalix_class.size();
            have_name = true;
            name_at = name_length_at + 1;
            std::uint8_t name_length;
            if (!octet_at(name_length_at, &name_length))
                break;
            i = name_at + name_length;
            continue;
        }
        if (tag == tag_host_name) {
            have_name = true;
            name_at = i + 2;
        }
        i += 2u + length;
    }
    if (!matched || !have_name)
        return;

    // The name ends at its zero octet or at the end of what was received;
    // one too long for the buffer is no name.
    std::size_t n = 0;
    for (std::size_t at = vend_offset + name_at; at < limit && base[at] != 0; at++) {
        if (n + 1 >= sizeof name) {
            n = 0;
            break;
        }
        name[n++] = static_cast<char>(base[at]);
    }
    name[n] = '\0';
}

} // namespace

int make_request(std::uint8_t *octets, std::size_t length, const sockaddr_in &sender,
                 unsigned ifindex, checked_request *request)
{
    if (!octets || length > request_buffer_size)
        return -1;
    if (length < bootp_msg_size) {
        if (!short_dhcp_message(octets, length))
            return -1;
        // A DHCP message's options field has no minimum size; the rest of
        // the BOOTP layout reads as pad options, so nothing of an earlier
        // datagram shows through.
        std::memset(octets + length, 0, bootp_msg_size - length);
        length = bootp_msg_size;
    }
    const auto *message = reinterpret_cast<const bootp_msg *>(octets);
    request->message = message;
    request->length = length;
    request->hlen = std::min<int>(message->hlen, sizeof message->chaddr);
    request->sender = sender;
    request->ifindex = ifindex;
    if (read_dhcp_request(octets, length, &request->dhcp) == 0)
        request->dhcp = {};
    const std::span<const std::uint8_t> received(octets, length);
    read_boot_client(received, request->boot, request->said);
    read_class_name(received, request->class_name);
    request->answer = nullptr;
    return 0;
}

int read_dhcp_request(const std::uint8_t *data, std::size_t length, dhcp_request *out)
{
    out->type = 0;
    out->fault = dhcp_type_fault::none;
    if (length < vend_offset + magic_size ||
        std::memcmp(data + vend_offset, vm_rfc1048, magic_size) != 0)
        return 0;
    out->fault_value = 0;
    out->has_requested = false;
    out->requested = 0;
    out->has_server_id = false;
    out->server_id = 0;
    out->overload = 0;
    out->max_message_size = 0;
    out->wanted_count = 0;
    out->has_client_id = false;
    out->client_id_length = 0;
    out->has_relay_info = false;
    out->relay_info_length = 0;
    std::uint8_t overload = read_options(data, vend_offset + magic_size, length, out);
    if (overload & overload_file)
        read_options(data, file_offset, vend_offset, out);
    if (overload & overload_sname)
        read_options(data, sname_offset, file_offset, out);
    out->overload = overload & (overload_file | overload_sname);
    out->reply_limit = dhcp_reply_limit(*out, 0);
    if (out->fault != dhcp_type_fault::none) {
        out->type = 0;
        return dhcp_type_faulty;
    }
    return out->type;
}

bool short_dhcp_message(const std::uint8_t *data, std::size_t length)
{
    if (length < dhcp_message_min || length >= dhcp_reply_min)
        return false;
    static dhcp_request scratch;
    return read_dhcp_request(data, length, &scratch) != 0;
}

std::size_t dhcp_reply_limit(const dhcp_request &request, unsigned mtu)
{
    std::size_t datagram = std::max(request.max_message_size, dhcp_datagram_default);
    std::size_t path = mtu ? mtu : dhcp_datagram_default;
    std::size_t largest = std::min(datagram, path);
    std::size_t limit = largest > ip_udp_header_size ? largest - ip_udp_header_size : 0;
    return std::clamp(limit, dhcp_reply_min, dhcp_reply_ceiling);
}

const char *dhcp_type_fault_text(const dhcp_request &request)
{
    static char text[sizeof "two message type options that disagree"];
    switch (request.fault) {
    case dhcp_type_fault::length:
        std::snprintf(text, sizeof text, "message type option of length %u", request.fault_value);
        break;
    case dhcp_type_fault::value:
        std::snprintf(text, sizeof text, "message type %u", request.fault_value);
        break;
    case dhcp_type_fault::disagree:
        std::snprintf(text, sizeof text, "two message type options that disagree");
        break;
    case dhcp_type_fault::none:
        text[0] = '\0';
        break;
    }
    return text;
}
