#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

// Request kinds: 0 BOOTP, 1 to 8 the DHCP message types, 9 a DHCP message
// whose type cannot be taken.
inline constexpr std::size_t request_kinds = 10;
inline constexpr std::size_t faulty_dhcp_kind = 9;
// Upper bounds of the reply-time histogram in microseconds; one more bucket
// above the last.
inline constexpr std::uint64_t reply_time_bounds_us[] = {50, 100, 250, 500, 1000, 2500,
                                                          5000, 10000, 25000, 100000};
inline constexpr std::size_t reply_time_bucket_count = std::size(reply_time_bounds_us) + 1;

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
    std::uint64_t hostile = 0;         // giaddr or ciaddr aimed at many hosts
    std::uint64_t log_lines_lost = 0;  // system-log lines the full queue dropped
    std::uint64_t reloads = 0;         // re-reads of the configuration after the first
    std::uint64_t declines_refused = 0;  // DHCPDECLINEs not as a real client's would come
    std::uint64_t heard_evicted = 0;   // heard requests a full table gave up unanswered
    // Requests by kind: BOOTP, DHCP by message type, DHCP with an option 53
    // that cannot be taken.
    std::uint64_t by_kind[request_kinds] = {};
    std::uint64_t passed_on = 0;       // other servers' replies passed on
    std::uint64_t unknown_first_heard = 0;  // clients new to the unknown-client table
    std::uint64_t questions = 0;       // resolver questions sent
    std::uint64_t answers = 0;         // answered, with an address or without
    std::uint64_t question_timeouts = 0;
    // Reply times of the request path: from the loop taking a batch to its
    // replies leaving, in microseconds, one observation per reply.
    std::uint64_t reply_time_buckets[reply_time_bucket_count] = {};  // not cumulative
    std::uint64_t reply_time_sum_us = 0;
};
extern server_counts counts;

std::uint64_t replies(const server_counts &c);
// Counts a BOOTREQUEST by its kind: DHCP type, 0 for BOOTP, faulty or not.
void count_request_kind(std::uint8_t dhcp_type, bool faulty);
// Counts replies replies that left elapsed_us after their batch was taken.
void count_reply_time(std::uint64_t elapsed_us, std::uint64_t replies);

inline constexpr std::size_t status_text_size = 160;
inline constexpr std::size_t counter_line_size = 512;  // every count at its largest
// "1234 requests, 1200 replies, 30 unknown, 0 log lines lost": the short
// form, for systemd's status line.
void format_status(char (&text)[status_text_size], const server_counts &c);
// Every count, for the system-log line beside the dump.
void format_counter_line(char (&text)[counter_line_size], const server_counts &c);
