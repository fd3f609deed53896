#include "counters.h"

#include <cinttypes>
#include <cstdio>

server_counts counts;

std::uint64_t replies(const server_counts &c)
{
    return c.bootp_replies + c.offers + c.acks + c.naks;
}

void format_status(char (&text)[status_text_size], const server_counts &c)
{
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
                  " log lines lost, %" PRIu64 " reloads, %" PRIu64 " declines refused, %" PRIu64
                  " heard requests evicted",
                  c.requests, replies(c), c.bootp_replies, c.offers, c.acks, c.naks, c.unknown,
                  c.ignored, c.refused, c.parked, c.log_lines_lost, c.reloads, c.declines_refused,
                  c.heard_evicted);
}
