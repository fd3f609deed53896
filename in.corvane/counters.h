#pragma once

#include <cstddef>
#include <cstdint>

// What the server has done since it started. Plain counts in one structure,
// bumped where the request path decides; one thread, so no atomics, and a
// count costs one add to a line that stays in the cache.
struct server_counts {
    std::uint64_t requests = 0;        // BOOTREQUESTs taken on, DHCP ones too
    std::uint64_t bootp_replies = 0;   // replies to plain BOOTP requests
    std::uint64_t offers = 0;          // DHCPOFFER
    std::uint64_t acks = 0;            // DHCPACK, to REQUEST and INFORM
    std::uint64_t naks = 0;            // DHCPNAK
    std::uint64_t unknown = 0;         // no entry for the client
    std::uint64_t ignored = 0;         // left unanswered by rule: another server's, ...
    std::uint64_t refused = 0;         // found, but not to be answered as asked
    std::uint64_t parked = 0;          // parked until a name was looked up
    std::uint64_t log_lines_lost = 0;  // system-log lines the full queue dropped
    std::uint64_t reloads = 0;         // re-reads of the configuration after the first
    std::uint64_t declines_refused = 0;  // DHCPDECLINEs not as a real client's would come
    std::uint64_t heard_evicted = 0;   // heard requests a full table gave up unanswered
};
extern server_counts counts;

std::uint64_t replies(const server_counts &c);

inline constexpr std::size_t status_text_size = 160;
inline constexpr std::size_t counter_line_size = 512;  // every count at its largest
// "1234 requests, 1200 replies, 30 unknown, 0 log lines lost": the short
// form, for systemd's status line.
void format_status(char (&text)[status_text_size], const server_counts &c);
// Every count, for the system-log line beside the dump.
void format_counter_line(char (&text)[counter_line_size], const server_counts &c);
