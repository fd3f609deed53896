#include "counters.h"

#include <cinttypes>
#include <cstdio>

server_counts counts;

std::uint64_t replies(const server_counts &c)
{
    // Summed on demand, so no stored total can drift from its parts; an OFFER and its later ACK
    // count as two.
    return c.bootp_replies + c.offers + c.acks + c.naks;
}

void count_request_kind(std::uint8_t dhcp_type, bool faulty)
{
    std::size_t kind = faulty ? faulty_dhcp_kind : dhcp_type;
    if (kind >= request_kinds)
        kind = faulty_dhcp_kind;
    counts.by_kind[kind]++;
}

void count_reply_time(std::uint64_t elapsed_us, std::uint64_t replies)
{
    std::size_t bucket = 0;
    while (bucket < std::size(reply_time_bounds_us) && elapsed_us > reply_time_bounds_us[bucket])
        bucket++;
    counts.reply_time_buckets[bucket] += replies;
    counts.reply_time_sum_us += elapsed_us * replies;
}

void format_status(char (&text)[status_text_size], const server_counts &c)
{
    // Four 20-digit counts take 127 octets with the terminator, so this always fits.
    std::snprintf(text, sizeof text,
                  "%" PRIu64 " requests, %" PRIu64 " replies, %" PRIu64 " unknown, %" PRIu64
                  " log lines lost",
                  c.requests, replies(c), c.unknown, c.log_lines_lost);
}

void format_counter_line(char (&text)[counter_line_size], const server_counts &c)
{
    std::snprintf(text, sizeof text,
                  "counters: %" PRIu64 " requests, %" PRIu64 " replies (%" PRIu64 " BOOTP, %" PRIu64
                  " OFFER, %" PRIu64 " ACK, %" PRIu64 " NAK), %" PRIu64 " unknown, %" PRIu64
                  " ignored, %" PRIu64 " refused, %" PRIu64 " held for a name, %" PRIu64
                  " dropped as hostile, %" PRIu64 " log lines lost, %" PRIu64 " reloads, %" PRIu64
                  " declines refused, %" PRIu64 " heard requests evicted",
                  c.requests, replies(c), c.bootp_replies, c.offers, c.acks, c.naks, c.unknown,
                  c.ignored, c.refused, c.parked, c.hostile, c.log_lines_lost, c.reloads,
                  c.declines_refused, c.heard_evicted);
}
