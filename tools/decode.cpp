/*
 * Turns the raw octets of a BOOTP or DHCP reply into a decoded_reply and renders that as aligned
 * text or as one JSON object. decode_reply copies the fixed header and the vendor area, then picks
 * a form from the area's first four octets and runs the matching decoder. Options are stored as
 * tag, offset and length into the reply's own vend array, so the formatters go back to those
 * octets for the values. Both formatters share option_value, which checks a length before it reads
 * the data. Two further functions, independent of the decoder, parse hardware addresses and class
 * options from text.
 */
#include "decode.h"

#include "wire.h"
#include "hwaddr.h"
#include "netboot.h"
#include "readfile.h"
#include "rfc1048.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {


// Reads a big-endian number into host order: 00 00 0E 10 gives 3600. Each octet is widened before
// the shift, because a plain octet promotes to int and one of 0x80 or more shifted by 24 would not
// fit there.
std::uint32_t get32(const std::uint8_t *p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Four octets as they lie on the wire, kept in network byte order.
std::uint32_t get_net32(const std::uint8_t *p)
{
    // memcpy works at any alignment, which matters because option data can start at an odd offset.
    // dotted() undoes this with the same kind of copy, so an address prints the same on any host.
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Text of a NUL-terminated field of at most size octets.
void copy_field(char *to, const std::uint8_t *from, std::size_t size)
{
    // A field that fills all size octets has no NUL of its own, so the destination needs room for
    // size + 1 octets.
    std::size_t n = 0;
    while (n < size && from[n] != 0)
        n++;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// Walks the options from behind the magic up to end octets of the area.
void walk_options(decoded_reply *out, std::size_t end)
{
    // decode_reply may walk the same reply twice, so each walk starts from zero. Entries at or
    // beyond option_count may be left from an earlier walk and must not be read.
    out->option_count = 0;
    out->pad_count = 0;
    out->end_seen = false;
    out->option_cut = false;
    std::size_t i = 4;
    while (i < end) {
        std::uint8_t tag = out->vend[i];
        if (tag == tag_pad) {
            // A pad is a lone octet with no length behind it, so the walk moves on by one.
            out->pad_count++;
            i++;
            continue;
        }
        if (tag == tag_end) {
            out->end_seen = true;
            return;
        }
        // A full table ends the walk with both flags still false.
        if (out->option_count == max_decoded_options)
            return;
        // The slot is counted before the length is checked, so an option that is cut short is
        // still listed.
        decoded_option &option = out->options[out->option_count++];
        option.tag = tag;
        option.offset = static_cast<std::uint16_t>(i + 2);
        if (i + 1 >= end) {  // the tag is the area's last octet
            option.length = 0;
            // Here i + 2 would lie one past the end, so the offset is held at end, with a length
            // of 0.
            option.offset = static_cast<std::uint16_t>(end);
            out->option_cut = true;
            return;
        }
        std::size_t declared = out->vend[i + 1];
        // The test above ensures i + 2 <= end, so the subtraction cannot wrap. With end 64, i 60
        // and a declared length of 10, 72 is past the end and the option keeps the 2 octets from
        // 62. What is kept is less than declared, so it fits the one-octet length.
        if (i + 2 + declared > end) {
            option.length = static_cast<std::uint8_t>(end - (i + 2));
            out->option_cut = true;
            return;
        }
        option.length = static_cast<std::uint8_t>(declared);
        // Skips tag, length and data: an option at 4 with four data octets puts the next tag at
        // 10.
        i += 2 + declared;
    }
}

// Reads fixed positions behind the four magic octets, up to octet 39 of vend. The caller has
// checked only the magic, so fields that a short area did not supply come from the initial
// contents of the reply. Addresses stay in network order for dotted().
void decode_zor(decoded_reply *out)
{
    const std::uint8_t *v = out->vend;
    std::memcpy(&out->zor.flags, v + 4, sizeof out->zor.flags);
    out->zor.subnet_mask = get_net32(v + 8);
    out->zor.gateway = get_net32(v + 12);
    out->zor.domain_server[0] = get_net32(v + 16);
    out->zor.domain_server[1] = get_net32(v + 20);
    out->zor.name_server[0] = get_net32(v + 24);
    out->zor.name_server[1] = get_net32(v + 28);
    out->zor.time_server[0] = get_net32(v + 32);
    out->zor.time_server[1] = get_net32(v + 36);
}

// Printable ASCII as it is; everything else as \xNN, so a reply can never
// put control characters on the operator's terminal.
std::string display_text(std::string_view text)
{
    std::string shown;
    for (unsigned char c : text) {
        // Doubling the backslash keeps a literal \x41 in the reply distinct from an escape made
        // below.
        if (c == '\\') {
            shown += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        }
    }
    return shown;
}

// Returns a view into reply.vend, not a copy, so it must not outlive the reply. The text ends at
// the first NUL or at the option's length, whichever comes first.
std::string_view option_text(const decoded_reply &reply, const decoded_option &option)
{
    const char *data = reinterpret_cast<const char *>(reply.vend + option.offset);
    std::size_t n = 0;
    while (n < option.length && data[n] != '\0')
        n++;
    return {data, n};
}

// Whether the data length suits the option's kind; hex fits any length.
bool length_fits(option_kind kind, std::size_t length)
{
    // option_value relies on these answers to read its data without further checks, so a new kind
    // needs its exact size here as well as a case there.
    switch (kind) {
    case option_kind::address:
    case option_kind::int32:
    case option_kind::uint32:
        return length == 4;
    case option_kind::uint8:
    case option_kind::message_type:
        return length == 1;
    case option_kind::tag_list:
        return length > 0;
    case option_kind::address_list:
        // Zero is a multiple of 4 too, so it is ruled out separately: 8 octets are two addresses,
        // while 0 and 6 do not fit.
        return length > 0 && length % 4 == 0;
    case option_kind::uint16:
        return length == 2;
    case option_kind::text:
    case option_kind::hex:
        return true;
    }
    return true;
}

// Gives a printable label for any tag: one without a name, say 200, becomes T200.
std::string tag_label(std::uint8_t tag)
{
    const char *name = option_name(tag);
    return name ? name : std::string("T") + std::to_string(tag);
}

const char *form_name(vendor_form form)
{
    switch (form) {
    case vendor_form::rfc1048:
        return "rfc1048";
    case vendor_form::zor:
        return "zor";
    case vendor_form::none:
        return "none";
    case vendor_form::other:
        return "other";
    }
    return "other";
}

std::string op_name(std::uint8_t op)
{
    if (op == 1)
        return "BOOTREQUEST";
    if (op == 2)
        return "BOOTREPLY";
    return "unknown";
}

std::string htype_name(std::uint8_t htype)
{
    const hw_info_row *row = hw_info_for(htype);
    return row ? row->type_name : "unknown";
}

std::string xid_text(std::uint32_t xid)
{
    // Room for 0x, eight digits and the NUL.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", xid);
    return text;
}

std::string chaddr_text(const decoded_reply &reply)
{
    // hlen comes off the wire and can be as high as 255, so it is capped to the octets that chaddr
    // really holds.
    std::size_t n = reply.hlen < reply_chaddr_size ? reply.hlen : reply_chaddr_size;
    return hex_octets(reply.chaddr, n, '.');
}

// One option's value, as text (json false) or as a JSON value.
std::string option_value(const decoded_reply &reply, const decoded_option &option, bool json,
                         bool *malformed)
{
    const std::uint8_t *data = reply.vend + option.offset;
    option_kind kind = option_kind_of(option.tag);
    *malformed = !length_fits(kind, option.length);
    // Falling back to hex before the switch lets each case below trust the length. An address
    // option with the three octets 0A 00 01 is shown as 0A.00.01 instead of reading a fourth
    // octet.
    if (*malformed)
        kind = option_kind::hex;
    switch (kind) {
    case option_kind::address: {
        std::string text = dotted(get_net32(data));
        return json ? json_string(text) : text;
    }
    case option_kind::address_list: {
        std::string text = json ? "[" : "";
        // The length is a multiple of 4 here, so each step has a whole address to read.
        for (std::size_t i = 0; i < option.length; i += 4) {
            if (i)
                text += json ? "," : " ";
            text += json ? json_string(dotted(get_net32(data + i))) : dotted(get_net32(data + i));
        }
        return json ? text + "]" : text;
    }
    case option_kind::int32:
        // The cast restores the sign: FF FF B9 B0 gives -18000.
        return std::to_string(static_cast<std::int32_t>(get32(data)));
    case option_kind::uint32:
        return std::to_string(get32(data));
    case option_kind::uint8:
        return std::to_string(data[0]);
    case option_kind::message_type: {
        // The daemon's own names of the types it knows.
        const char *name =
            data[0] < std::size(dhcp_type_names) ? dhcp_type_names[data[0]] : nullptr;
        // A type beyond the table, or one with a null entry, is shown as a bare number. JSON gets
        // the bare number in either case, so the value keeps one JSON type.
        if (json || !name)
            return std::to_string(data[0]);
        return std::to_string(data[0]) + " (" + name + ")";
    }
    case option_kind::tag_list: {
        std::string text = json ? "[" : "";
        for (std::size_t i = 0; i < option.length; i++) {
            if (i)
                text += json ? "," : " ";
            text += std::to_string(data[i]);
        }
        return json ? text + "]" : text;
    }
    case option_kind::uint16:
        // High octet first: 05 DC gives 1500.
        return std::to_string((unsigned{data[0]} << 8) | data[1]);
    case option_kind::text: {
        std::string_view text = option_text(reply, option);
        return json ? json_string(std::string(text)) : display_text(text);
    }
    case option_kind::hex:
        break;
    }
    // Reached for the hex kind and for options whose length did not fit. Zero octets give an empty
    // string.
    std::string text = hex_octets(data, option.length, '.');
    return json ? json_string(text) : text;
}

void text_line(std::string &out, const char *label, const std::string &value)
{
    char head[16];
    std::snprintf(head, sizeof head, "%-8s", label);
    out += head;
    out += value;
    out += '\n';
}

std::string zor_text(const decoded_zor &zor)
{
    std::string out;
    auto line = [&out](const char *label, const std::string &value) {
        // Two spaces, a 20-column label, a space and the NUL fill this exactly; snprintf cuts a
        // longer label.
        char head[24];
        std::snprintf(head, sizeof head, "  %-20s ", label);
        out += head;
        out += value;
        out += '\n';
    };
    line("flags", std::to_string(zor.flags));
    // The fields that stand for options are named as the options are; a
    // ZOR area holds one gateway.
    auto pair = [](const std::uint32_t two[2]) { return dotted(two[0]) + " " + dotted(two[1]); };
    // The four tags used in this function need a name in the option table: option_name returns
    // null without one, and %s needs a string.
    line(option_name(tag_subnet_mask), dotted(zor.subnet_mask));
    line("gateway", dotted(zor.gateway));
    line(option_name(tag_domain_server), pair(zor.domain_server));
    line(option_name(tag_name_server), pair(zor.name_server));
    line(option_name(tag_time_server), pair(zor.time_server));
    return out;
}

std::string json_pair(const std::uint32_t pair[2])
{
    return std::string("[") + json_string(dotted(pair[0])) + "," + json_string(dotted(pair[1])) + "]";
}

}  // namespace

// Returns 0 on success, or -1 for null data or a reply shorter than the fixed part. The result is
// built in a local and copied at the end, so *out is untouched on failure.
int decode_reply(const std::uint8_t *data, std::size_t length, decoded_reply *out)
{
    if (!data || length < reply_fixed_size)
        return -1;
    decoded_reply reply{};
    reply.length = length;
    reply.op = data[0];
    reply.htype = data[1];
    reply.hlen = data[2];
    reply.hops = data[3];
    reply.xid = get32(data + 4);
    reply.secs = static_cast<std::uint16_t>((data[8] << 8) | data[9]);
    // Octets 10 and 11, the flags in a DHCP header, are passed over. The addresses stay in network
    // order, unlike xid, because dotted() expects them so.
    reply.ciaddr = get_net32(data + 12);
    reply.yiaddr = get_net32(data + 16);
    reply.siaddr = get_net32(data + 20);
    reply.giaddr = get_net32(data + 24);
    std::memcpy(reply.chaddr, data + chaddr_offset, reply_chaddr_size);
    copy_field(reply.sname, data + sname_offset, reply_sname_size);
    copy_field(reply.file, data + file_offset, reply_file_size);
    // area_length is all that follows the fixed part, capped to what vend can hold; vend_length is
    // the share of it that belongs to a plain BOOTP area. With 100 octets behind the fixed part,
    // and capacity for them, these are 100 and 64.
    reply.area_length = std::min(length - reply_fixed_size, reply_area_capacity);
    reply.vend_length = std::min(reply.area_length, reply_vend_size);
    std::memcpy(reply.vend, data + reply_fixed_size, reply.area_length);

    // The length test comes first so that the magic is matched only against octets that were
    // received.
    if (reply.vend_length >= 4 && std::memcmp(reply.vend, vm_rfc1048, 4) == 0) {
        reply.form = vendor_form::rfc1048;
        // A plain BOOTP area ends at 64 octets; what follows is the tail of
        // the request. A DHCP reply's options run on.
        walk_options(&reply, reply.area_length);
        // Takes the first message type option of length 1 with a non-zero value. A type found
        // beyond the plain BOOTP area counts as well, since the walk above covered everything.
        for (std::size_t i = 0; i < reply.option_count && !reply.dhcp_type; i++)
            if (reply.options[i].tag == tag_message_type && reply.options[i].length == 1)
                reply.dhcp_type = reply.vend[reply.options[i].offset];
        // Without a type the options are walked again with the shorter limit, which replaces the
        // first result: an option found at offset 70 is dropped from the list.
        if (!reply.dhcp_type)
            walk_options(&reply, reply.vend_length);
    } else if (reply.vend_length >= 4 && std::memcmp(reply.vend, vm_zor, 4) == 0) {
        reply.form = vendor_form::zor;
        decode_zor(&reply);
    } else {
        // An area that is empty or all zero stays none; a single non-zero octet makes it other.
        reply.form = vendor_form::none;
        for (std::size_t i = 0; i < reply.vend_length; i++)
            if (reply.vend[i] != 0)
                reply.form = vendor_form::other;
    }
    *out = reply;
    return 0;
}

// Returns null for a tag without a row. Use tag_label where a string is needed.
const char *option_name(std::uint8_t tag)
{
    const option_info *row = known_option(tag);
    return row ? row->name : nullptr;
}

// An unknown tag counts as hex, which accepts any length, so it is not reported as malformed.
option_kind option_kind_of(std::uint8_t tag)
{
    const option_info *row = known_option(tag);
    return row ? row->kind : option_kind::hex;
}

std::string dotted(std::uint32_t network_order)
{
    std::uint8_t o[4];
    std::memcpy(o, &network_order, sizeof o);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    return text;
}

// A separator of '\0' means none: the octets 0A 1B give 0A.1B with a dot and 0A1B without.
std::string hex_octets(const std::uint8_t *octets, std::size_t length, char separator)
{
    std::string text;
    for (std::size_t i = 0; i < length; i++) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", octets[i]);
        if (i && separator)
            text += separator;
        text += two;
    }
    return text;
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Octets above 127 are shown as the code points of the same
            // value, so the output is valid JSON whatever the reply held.
            char escape[7];
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string format_reply_text(const decoded_reply &reply)
{
    std::string out;
    text_line(out, "op", std::to_string(reply.op) + " (" + op_name(reply.op) + ")");
    text_line(out, "htype", std::to_string(reply.htype) + " (" + htype_name(reply.htype) + ")");
    text_line(out, "hlen", std::to_string(reply.hlen));
    text_line(out, "hops", std::to_string(reply.hops));
    text_line(out, "xid", xid_text(reply.xid));
    text_line(out, "secs", std::to_string(reply.secs));
    text_line(out, "ciaddr", dotted(reply.ciaddr));
    text_line(out, "yiaddr", dotted(reply.yiaddr));
    text_line(out, "siaddr", dotted(reply.siaddr));
    text_line(out, "giaddr", dotted(reply.giaddr));
    text_line(out, "chaddr", chaddr_text(reply));
    text_line(out, "sname", display_text(reply.sname));
    text_line(out, "file", display_text(reply.file));

    std::string form = form_name(reply.form);
    // A short area is noted beside the form, whichever form it is; it does not stop the output.
    if (reply.vend_length < reply_vend_size)
        form += " (vendor area cut to " + std::to_string(reply.vend_length) + " octets)";
    text_line(out, "vendor", form);
    switch (reply.form) {
    case vendor_form::rfc1048:
        for (std::size_t i = 0; i < reply.option_count; i++) {
            const decoded_option &option = reply.options[i];
            bool malformed;
            std::string value = option_value(reply, option, false, &malformed);
            char head[40];
            std::snprintf(head, sizeof head, "  %-20s ", tag_label(option.tag).c_str());
            out += head;
            out += value;
            // The value is already in hex by now. The length shown is the one stored, which for a
            // cut option is the number of octets left, not the number declared.
            if (malformed)
                out += " (bad length " + std::to_string(option.length) + ")";
            out += '\n';
        }
        // A walk that cuts an option returns before it can see an end tag, so the two flags are
        // not set together.
        if (reply.option_cut)
            out += "  (last option runs past the vendor area)\n";
        else if (reply.end_seen)
            out += "  end\n";
        else
            out += "  (no end option)\n";
        break;
    case vendor_form::zor:
        out += zor_text(reply.zor);
        break;
    case vendor_form::other:
        out += "  " + hex_octets(reply.vend, reply.vend_length, '.') + "\n";
        break;
    case vendor_form::none:
        break;
    }
    return out;
}

// extra_members is inserted unescaped at the front of the object. It must be finished JSON members
// without braces or a trailing comma, such as "try":1, or be empty.
std::string format_reply_json(const decoded_reply &reply, const std::string &extra_members)
{
    std::string out = "{";
    if (!extra_members.empty())
        out += extra_members + ",";
    out += "\"length\":" + std::to_string(reply.length);
    out += ",\"op\":" + std::to_string(reply.op);
    out += ",\"htype\":" + std::to_string(reply.htype);
    out += ",\"hlen\":" + std::to_string(reply.hlen);
    out += ",\"hops\":" + std::to_string(reply.hops);
    // A decimal number here, where the text form shows the same value in hex.
    out += ",\"xid\":" + std::to_string(reply.xid);
    out += ",\"secs\":" + std::to_string(reply.secs);
    out += ",\"ciaddr\":" + json_string(dotted(reply.ciaddr));
    out += ",\"yiaddr\":" + json_string(dotted(reply.yiaddr));
    out += ",\"siaddr\":" + json_string(dotted(reply.siaddr));
    out += ",\"giaddr\":" + json_string(dotted(reply.giaddr));
    out += ",\"chaddr\":" + json_string(chaddr_text(reply));
    out += ",\"sname\":" + json_string(reply.sname);
    out += ",\"file\":" + json_string(reply.file);
    out += ",\"vendor\":" + json_string(form_name(reply.form));
    // Stays within the plain BOOTP area even when DHCP options were read from beyond it.
    out += ",\"vendor_length\":" + std::to_string(reply.vend_length);
    switch (reply.form) {
    case vendor_form::rfc1048:
        out += ",\"options\":[";
        for (std::size_t i = 0; i < reply.option_count; i++) {
            const decoded_option &option = reply.options[i];
            bool malformed;
            std::string value = option_value(reply, option, true, &malformed);
            if (i)
                out += ",";
            out += "{\"tag\":" + std::to_string(option.tag);
            out += ",\"name\":" + json_string(tag_label(option.tag));
            out += ",\"length\":" + std::to_string(option.length);
            // option_value has already quoted or bracketed this as its kind requires.
            out += ",\"value\":" + value;
            // The member is present only when true, so readers must take its absence as false.
            if (malformed)
                out += ",\"malformed\":true";
            out += "}";
        }
        out += "]";
        out += std::string(",\"end\":") + (reply.end_seen ? "true" : "false");
        out += std::string(",\"cut\":") + (reply.option_cut ? "true" : "false");
        break;
    case vendor_form::zor:
        out += ",\"zor\":{\"flags\":" + std::to_string(reply.zor.flags);
        out += ",\"subnet_mask\":" + json_string(dotted(reply.zor.subnet_mask));
        out += ",\"gateway\":" + json_string(dotted(reply.zor.gateway));
        out += ",\"domain_servers\":" + json_pair(reply.zor.domain_server);
        out += ",\"name_servers\":" + json_pair(reply.zor.name_server);
        out += ",\"time_servers\":" + json_pair(reply.zor.time_server);
        out += "}";
        break;
    case vendor_form::other:
        out += ",\"vend\":" + json_string(hex_octets(reply.vend, reply.vend_length, '.'));
        break;
    case vendor_form::none:
        break;
    }
    return out + "}";
}

// Returns the number of octets stored, or -1 if the text is malformed, empty or holds more than
// capacity octets. Octets before the bad spot have been written by then, so the buffer means
// nothing after -1.
int parse_hw_address(const char *text, std::uint8_t *octets, std::size_t capacity)
{
    std::size_t count = 0;
    // One separator anywhere selects the form in which an octet may have a single digit: 8:0:2b
    // gives 08 00 2B. Without separators the digits must come in pairs, so 08002 is refused.
    bool separated = std::strpbrk(text, ":.-") != nullptr;
    const char *p = text;
    if (!separated && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    while (*p) {
        // Checked before each store, so an address of exactly capacity octets is accepted.
        if (count == capacity)
            return -1;
        int high = hex_value(p[0]);
        if (high < 0)
            return -1;
        // After a last lone digit p[1] is the closing NUL, which may be read; hex_value has to
        // return a negative for it.
        int low = hex_value(p[1]);
        if (low < 0) {
            if (!separated)
                return -1;
            octets[count++] = static_cast<std::uint8_t>(high);
            p += 1;
        } else {
            octets[count++] = static_cast<std::uint8_t>(high * 16 + low);
            p += 2;
        }
        // At most two digits are taken before a separator is due, so 080:2b is refused at its
        // third character. The three separators may be mixed.
        if (separated && *p) {
            if (*p != ':' && *p != '.' && *p != '-')
                return -1;
            p++;
            if (!*p)
                return -1;  // a trailing separator
        }
    }
    return count > 0 ? static_cast<int>(count) : -1;
}

// Builds one option as tag, length and data in the slot for this switch, replacing what was there.
// Returns null on success, else a printf format whose %s is for the offending text; the slot's
// contents are then unchanged.
const char *take_class_switch(class_switch which, const char *text, class_option_set &options)
{
    std::vector<std::uint8_t> &option = options[static_cast<std::size_t>(which)];
    if (which == class_switch::arch) {
        long code = -1;
        // Names match without regard to case. The code is the number of the lowest bit set in the
        // row's mask, so 0xC0 gives 6. A mask must not be zero, for which the builtin is
        // undefined.
        for (const arch_name &a : arch_names)
            if (strcasecmp(text, a.name) == 0)
                code = __builtin_ctzll(a.codes);
        if (code < 0) {
            char *end;
            // strtol sets errno on overflow but does not clear it. Base 0 also takes hex and
            // octal, so 7, 0x7 and 07 agree; end tells apart empty text and trailing characters.
            errno = 0;
            code = std::strtol(text, &end, 0);
            if (errno || *end || end == text || code < 0 || code > 0xffff)
                return "bad architecture (a bc= name or 0 to 65535): %s";
        }
        // The code goes high octet first: 7 becomes the data octets 0 and 7 behind a length of 2.
        option = {tag_client_arch, 2, static_cast<std::uint8_t>(code >> 8),
                  static_cast<std::uint8_t>(code & 0xff)};
        return nullptr;
    }
    const std::size_t n = std::strlen(text);
    // The upper limit also keeps the length within the single octet it is stored in.
    if (n == 0 || n > max_class_text)
        return "bad class text (1 to 32 characters): %s";
    option = {which == class_switch::user_class ? tag_user_class : tag_vendor_class,
              static_cast<std::uint8_t>(n)};
    // The closing NUL is left out: abc gives the tag, 3 and the three letters.
    option.insert(option.end(), text, text + n);
    return nullptr;
}
