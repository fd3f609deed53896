#include "unknown.h"

#include "counters.h"
#include "dhcp.h"
#include "request.h"
#include "rfc1048.h"
#include "wire.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <sys/random.h>

namespace {


// Twice as many chains as slots keeps them short; a slot is on one chain
// and, ordered by when it was last heard, on the recency list.
constexpr std::size_t bucket_count = 2 * unknown_table_size;
constexpr std::int32_t none = -1;

struct slot_links {
    std::int32_t next_in_bucket;
    std::int32_t newer, older;
};

std::array<unknown_client, unknown_table_size> clients;
std::array<slot_links, unknown_table_size> links;
std::array<std::int32_t, bucket_count> buckets;
std::int32_t newest = none, oldest = none;
std::size_t used = 0;
bool initialised = false;

// Forged addresses must not be able to pile up on one chain: the hash is
// keyed by a secret drawn once, when the program starts.
const std::uint64_t hash_key = [] {
    std::uint64_t key = 0;
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key))
        key = static_cast<std::uint64_t>(std::time(nullptr)) ^
              reinterpret_cast<std::uintptr_t>(&key);
    return key;
}();

std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::size_t bucket_of(std::uint8_t htype, std::uint8_t hlen, const std::uint8_t *chaddr)
{
    std::uint64_t h = mix(hash_key ^ (static_cast<std::uint64_t>(htype) << 8 | hlen));
    for (std::size_t i = 0; i < hlen; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, chaddr + i, std::min<std::size_t>(8, hlen - i));
        h = mix(h ^ word);
    }
    return static_cast<std::size_t>(h % bucket_count);
}

void initialise()
{
    buckets.fill(none);
    newest = oldest = none;
    used = 0;
    initialised = true;
}

void unlink_recency(std::int32_t at)
{
    slot_links &l = links[at];
    if (l.newer != none)
        links[l.newer].older = l.older;
    else
        newest = l.older;
    if (l.older != none)
        links[l.older].newer = l.newer;
    else
        oldest = l.newer;
}

void link_newest(std::int32_t at)
{
    links[at].newer = none;
    links[at].older = newest;
    if (newest != none)
        links[newest].newer = at;
    newest = at;
    if (oldest == none)
        oldest = at;
}

void unlink_bucket(std::int32_t at)
{
    const unknown_client &c = clients[at];
    std::int32_t *link = &buckets[bucket_of(c.htype, c.hlen, c.chaddr)];
    while (*link != none && *link != at)
        link = &links[*link].next_in_bucket;
    if (*link == at)
        *link = links[at].next_in_bucket;
}

std::int32_t find(std::size_t bucket, std::uint8_t htype, std::uint8_t hlen,
                  const std::uint8_t *chaddr)
{
    for (std::int32_t at = buckets[bucket]; at != none; at = links[at].next_in_bucket) {
        const unknown_client &c = clients[at];
        if (c.htype == htype && c.hlen == hlen && std::memcmp(c.chaddr, chaddr, hlen) == 0)
            return at;
    }
    return none;
}

// The texts a client may say of itself: where the request found each, and
// how the file shows it.
struct said_row {
    said_text client_said::*said;
    unknown_text unknown_client::*text;
    const char *label;
    bool hex;  // octets rather than text
};
constexpr said_row said_rows[] = {
    {&client_said::vendor_class, &unknown_client::vendor_class, "vendor class", false},
    {&client_said::user_class, &unknown_client::user_class, "user class", false},
    {&client_said::ipxe, &unknown_client::ipxe, "iPXE options", true},
    {&client_said::client_id, &unknown_client::client_id, "client id", true},
    {&client_said::host_name, &unknown_client::host_name, "host name", false},
    {&client_said::circuit_id, &unknown_client::circuit_id, "circuit id", false},
    {&client_said::remote_id, &unknown_client::remote_id, "remote id", false},
};

void keep(unknown_text *text, std::span<const std::uint8_t> value)
{
    text->length = static_cast<std::uint8_t>(std::min(value.size(), unknown_text_size));
    std::memcpy(text->octets, value.data(), text->length);
}

// What the client said of itself in the options it sent: its last request
// tells, and what it left out this time is not kept from before.
void take_options(unknown_client *c, const checked_request &request)
{
    c->has_arch = request.boot.has_arch;
    c->arch = request.boot.arch;
    const auto *octets = reinterpret_cast<const std::uint8_t *>(request.message);
    for (const said_row &row : said_rows) {
        const said_text &said = request.said.*row.said;
        keep(&(c->*row.text), {octets + said.at, said.length});
    }
}

} // namespace

void note_unknown_client(const checked_request &request, std::int64_t now_ms)
{
    if (!initialised)
        initialise();
    const bootp_msg *message = request.message;
    const auto hlen = static_cast<std::uint8_t>(std::clamp(request.hlen, 0, 16));
    const std::size_t bucket = bucket_of(message->htype, hlen, message->chaddr);
    std::int32_t at = find(bucket, message->htype, hlen, message->chaddr);
    if (at != none) {
        unlink_recency(at);
    } else {
        if (used < unknown_table_size) {
            at = static_cast<std::int32_t>(used++);
        } else {
            at = oldest;
            unlink_recency(at);
            unlink_bucket(at);
        }
        unknown_client &fresh = clients[at];
        fresh = {};
        fresh.htype = message->htype;
        fresh.hlen = hlen;
        std::memcpy(fresh.chaddr, message->chaddr, hlen);
        fresh.first_heard_ms = now_ms;
        links[at].next_in_bucket = buckets[bucket];
        buckets[bucket] = at;
        counts.unknown_first_heard++;
    }
    link_newest(at);
    unknown_client &c = clients[at];
    c.last_heard_ms = now_ms;
    c.requests++;
    c.dhcp_type = request.dhcp.type;
    c.ifindex = request.ifindex;
    c.giaddr = message->giaddr;
    take_options(&c, request);
}

std::size_t newest_unknown_clients(std::span<const unknown_client *> out)
{
    if (!initialised)
        return 0;
    std::size_t n = 0;
    for (std::int32_t at = newest; at != none && n < out.size(); at = links[at].older)
        out[n++] = &clients[at];
    return n;
}

std::size_t unknown_client_count()
{
    return used;
}

void forget_unknown_clients()
{
    initialise();
}

namespace {

// Octets a client sent, between quotes: printable ASCII stays, the rest,
// the quote and the backslash become \ooo.
void write_quoted(std::FILE *stream, const unknown_text &text)
{
    std::fputc('"', stream);
    for (std::size_t i = 0; i < text.length; i++) {
        const std::uint8_t c = text.octets[i];
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"')
            std::fputc(c, stream);
        else
            std::fprintf(stream, "\\%03o", c);
    }
    std::fputc('"', stream);
}

void write_hex(std::FILE *stream, const std::uint8_t *octets, std::size_t length,
               const char *between)
{
    for (std::size_t i = 0; i < length; i++)
        std::fprintf(stream, "%s%02X", i ? between : "", octets[i]);
}

void write_date(std::FILE *stream, std::int64_t when_ms, std::int64_t now_ms,
                std::int64_t now_wall)
{
    const std::time_t when = static_cast<std::time_t>(now_wall - (now_ms - when_ms) / 1000);
    std::tm parts{};
    char text[32] = "?";
    if (gmtime_r(&when, &parts))
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    std::fputs(text, stream);
}

void write_client(std::FILE *stream, const unknown_client &c, std::int64_t now_ms,
                  std::int64_t now_wall)
{
    std::fputs("\n# ", stream);
    write_hex(stream, c.chaddr, c.hlen, ":");
    std::fprintf(stream, " (type %u): %llu requests, first ", c.htype,
                 static_cast<unsigned long long>(c.requests));
    write_date(stream, c.first_heard_ms, now_ms, now_wall);
    std::fputs(", last ", stream);
    write_date(stream, c.last_heard_ms, now_ms, now_wall);
    std::fprintf(stream, "\n#\t%s", c.dhcp_type ? dhcp_type_name(c.dhcp_type) : "BOOTP");
    if (c.ifindex) {
        char name[IF_NAMESIZE] = "";
        std::fprintf(stream, " on interface %u", c.ifindex);
        if (if_indextoname(c.ifindex, name))
            std::fprintf(stream, " (%s)", name);
    }
    if (c.giaddr) {
        in_addr gateway{c.giaddr};
        std::fprintf(stream, " through relay %s", inet_ntoa(gateway));
    }
    std::fputc('\n', stream);
    if (c.has_arch)
        std::fprintf(stream, "#\tarchitecture %u\n", c.arch);
    for (const said_row &row : said_rows) {
        const unknown_text &text = c.*row.text;
        if (text.length == 0)
            continue;
        std::fprintf(stream, "#\t%s ", row.label);
        if (row.hex)
            write_hex(stream, text.octets, text.length, ":");
        else
            write_quoted(stream, text);
        std::fputc('\n', stream);
    }
    // The entry to start from: a name of the operator's, an address and a
    // template are what it still lacks.
    std::fputs("#unknown-", stream);
    write_hex(stream, c.chaddr, c.hlen, "");
    std::fprintf(stream, ":ht=%u:ha=", c.htype);
    write_hex(stream, c.chaddr, c.hlen, "");
    std::fputs(":ip=?:\n", stream);
}

} // namespace

std::size_t write_unknown_stream(std::FILE *stream, std::int64_t now_ms, std::int64_t now_wall)
{
    std::fprintf(stream,
                 "# Clients that asked and found no entry, newest first: %zu, at most %zu.\n"
                 "# To serve one, copy its last line into the configuration file without\n"
                 "# the '#', give it a name of its own and its address for ip=, and add\n"
                 "# what else it needs (tc= a template).\n",
                 unknown_client_count(), unknown_table_size);
    std::size_t n = 0;
    if (initialised)
        for (std::int32_t at = newest; at != none; at = links[at].older, n++)
            write_client(stream, clients[at], now_ms, now_wall);
    return n;
}
