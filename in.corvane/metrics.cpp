/*
 * Draws the daemon's counts, table sizes and last-load figures as one text page in the caller's
 * buffer. render_metrics sets a cursor over the buffer and passes it to small writers for single
 * values, labelled families and the histogram, which all print through put. put moves the cursor
 * on or marks the page as overflowed, and from then on writes nothing, so the writers return no
 * result and the one check stands at the end. The figures are read from counts, loads and
 * thread_database() while the page is drawn, with no lock taken here.
 */
#include "metrics.h"

#include "counters.h"
#include "decline.h"
#include "load_figures.h"
#include "readfile.h"
#include "unknown.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#ifndef CORVANE_VERSION
// Stands in when the build defines no version. The text goes between quotes in a label unescaped,
// so a version must hold no quote, backslash or newline.
#define CORVANE_VERSION "unknown"
#endif
#ifdef CORVANE_HAVE_SYSTEMD
constexpr const char with_systemd[] = "yes";
#else
constexpr const char with_systemd[] = "no";
#endif

namespace {

// The page is written in place up to an end; one that would run past it
// is no page at all.
struct page {
    // After a successful put this stands on the terminating zero, which the next put writes over.
    char *at;
    char *end;
    // Stays set once set; at is then left where the last piece that fitted ended.
    bool overflow;
};

[[gnu::format(printf, 2, 3)]] void put(page *p, const char *format, ...)
{
    if (p->overflow)
        return;
    va_list args;
    va_start(args, format);
    // The room given to vsnprintf counts the terminating zero.
    const int n = std::vsnprintf(p->at, static_cast<std::size_t>(p->end - p->at), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs without its zero, so a length equal to the
    // room left was cut short too: with 10 octets left, 9 characters fit and 10 do not. A negative
    // result is a formatting error and spoils the page the same way.
    if (n < 0 || n >= p->end - p->at) {
        p->overflow = true;
        return;
    }
    p->at += n;
}

void head(page *p, const char *name, const char *type, const char *help)
{
    put(p, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void single(page *p, const char *name, const char *type, const char *help, std::uint64_t value)
{
    head(p, name, type, help);
    put(p, "%s %" PRIu64 "\n", name, value);
}

// Fixed notation keeps an epoch timestamp whole, where %g would round it to six digits.
void gauge_seconds(page *p, const char *name, const char *help, double value)
{
    head(p, name, "gauge", help);
    put(p, "%s %.6f\n", name, value);
}

struct labelled {
    const char *label;
    std::uint64_t value;
};

// The rows share one head, as the format allows a metric name a single HELP and TYPE. Labels are
// printed unescaped, so they must be plain words.
void family(page *p, const char *name, const char *help, const char *key,
            std::initializer_list<labelled> rows)
{
    head(p, name, "counter", help);
    for (const labelled &row : rows)
        put(p, "%s{%s=\"%s\"} %" PRIu64 "\n", name, key, row.label, row.value);
}

// Type names as labels: "discover" for DHCPDISCOVER.
const char *kind_label(std::size_t kind)
{
    // The order is that of the indexes of counts.by_kind. A new kind needs its label here at the
    // same place: a shorter list still compiles, but leaves a null pointer for put to print.
    static constexpr const char *labels[request_kinds] = {
        "bootp", "discover", "offer", "request", "decline", "ack", "nak", "release", "inform",
        "invalid"};
    return labels[kind];
}

void request_kinds_family(page *p)
{
    const char *name = "corvane_request_types_total";
    head(p, name, "counter", "BOOTREQUESTs taken on, by protocol and DHCP message type.");
    // Kind 0 is the one with protocol "bootp"; the rest, "invalid" too, are labelled "dhcp".
    for (std::size_t kind = 0; kind < request_kinds; kind++)
        put(p, "%s{protocol=\"%s\",type=\"%s\"} %" PRIu64 "\n", name, kind ? "dhcp" : "bootp",
            kind_label(kind), counts.by_kind[kind]);
}

void reply_time_histogram(page *p)
{
    const char *name = "corvane_reply_duration_seconds";
    head(p, name, "histogram",
         "Time from the service loop taking a batch of requests to its replies leaving.");
    // The buckets are kept apart but the format wants them cumulative, so this sum runs on:
    // buckets of 3, 2 and 1 are printed as 3, 5 and 6.
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < std::size(reply_time_bounds_us); i++) {
        below += counts.reply_time_buckets[i];
        // Microseconds become seconds by whole-number division, with no rounding: 2500 gives 0 and
        // 2500, printed as 0.002500. Without the padding to six digits it would read 0.2500.
        put(p, "%s_bucket{le=\"%" PRIu64 ".%06" PRIu64 "\"} %" PRIu64 "\n", name,
            reply_time_bounds_us[i] / 1000000, reply_time_bounds_us[i] % 1000000, below);
    }
    // The last bucket has no bound of its own. It must lie past those the loop added, or it would
    // be counted twice.
    below += counts.reply_time_buckets[reply_time_bucket_count - 1];
    put(p, "%s_bucket{le=\"+Inf\"} %" PRIu64 "\n", name, below);
    put(p, "%s_sum %" PRIu64 ".%06" PRIu64 "\n", name, counts.reply_time_sum_us / 1000000,
        counts.reply_time_sum_us % 1000000);
    // The same sum as the +Inf bucket, since the format requires the two to be equal.
    put(p, "%s_count %" PRIu64 "\n", name, below);
}

} // namespace

// The length returned leaves out the terminating zero, though out must have room for it. After a
// result of 0 the buffer may still hold the beginning of a page.
std::size_t render_metrics(char *out, std::size_t size)
{
    if (size == 0)
        return 0;
    page p{out, out + size, false};
    const server_counts &c = counts;
    single(&p, "corvane_requests_received_total", "counter",
           "BOOTREQUESTs taken on, as the status line counts them.", c.requests);
    family(&p, "corvane_requests_total", "Requests by what became of them.", "outcome",
           {{"replied", replies(c)},
            {"unknown", c.unknown},
            {"ignored", c.ignored},
            {"refused", c.refused},
            {"parked", c.parked},
            {"hostile", c.hostile}});
    request_kinds_family(&p);
    family(&p, "corvane_replies_total", "Replies sent, by type.", "type",
           {{"bootp", c.bootp_replies}, {"offer", c.offers}, {"ack", c.acks}, {"nak", c.naks}});
    single(&p, "corvane_replies_passed_on_total", "counter",
           "Other servers' replies passed on to their clients.", c.passed_on);
    single(&p, "corvane_declined_addresses", "gauge",
           "Addresses not offered for a while after a DHCPDECLINE.", declined_count());
    single(&p, "corvane_declines_refused_total", "counter",
           "DHCPDECLINEs not as a real client's would come, not taken.", c.declines_refused);
    single(&p, "corvane_heard_requests_evicted_total", "counter",
           "Requests heard for another server, given up unanswered for newer ones.",
           c.heard_evicted);
    single(&p, "corvane_unrelayed_relay_info_total", "counter",
           "Requests with option 82 that no relay agent sent, taken as without it.",
           c.unrelayed_port);
    single(&p, "corvane_unknown_clients", "gauge",
           "Clients in the unknown-client table.", unknown_client_count());
    single(&p, "corvane_unknown_clients_first_heard_total", "counter",
           "Clients that entered the unknown-client table.", c.unknown_first_heard);
    // The database in place is the loop's own, and so is this page.
    single(&p, "corvane_hosts_loaded", "gauge", "Hosts in the database served from.",
           static_cast<std::uint64_t>(thread_database().table.hosts_stored));
    single(&p, "corvane_entries_loaded", "gauge",
           "Entries in the database served from, templates and subnets too.",
           static_cast<std::uint64_t>(thread_database().table.entries_read));
    family(&p, "corvane_reloads_total",
           "Re-reads of the configuration after the first: all of it, or one changed host file.",
           "kind", {{"full", c.reloads}, {"incremental", loads.incremental_reloads}});
    single(&p, "corvane_last_load_entries_refused", "gauge",
           "Entries the last load refused, duplicates too.",
           static_cast<std::uint64_t>(loads.refused));
    single(&p, "corvane_last_load_warnings", "gauge", "Warnings of the last load.",
           static_cast<std::uint64_t>(loads.warnings));
    gauge_seconds(&p, "corvane_last_load_duration_seconds",
                  "Time the last load took to read its entries.", loads.seconds);
    single(&p, "corvane_last_load_successful", "gauge",
           "Whether the last load went in place (1) or could not be made (0).", loads.ok);
    gauge_seconds(&p, "corvane_last_load_success_timestamp_seconds",
                  "When the last load that went in place did, in seconds since the epoch.",
                  loads.last_success);
    single(&p, "corvane_resolver_questions_total", "counter",
           "Questions the resolver sent.", c.questions);
    single(&p, "corvane_resolver_answers_total", "counter",
           "Questions answered, with an address or without.", c.answers);
    single(&p, "corvane_resolver_timeouts_total", "counter",
           "Questions that timed out.", c.question_timeouts);
    single(&p, "corvane_log_lines_lost_total", "counter",
           "System-log lines lost to a full queue.", c.log_lines_lost);
    reply_time_histogram(&p);
    head(&p, "corvane_build_info", "gauge", "The server's version and build.");
    // The value is a constant 1, the Prometheus custom for facts that are text and so travel as
    // labels.
    put(&p, "corvane_build_info{version=\"%s\",systemd=\"%s\"} 1\n", CORVANE_VERSION,
        with_systemd);
    // Overflow is sticky, so this one test answers for all the writes above.
    if (p.overflow)
        return 0;
    return static_cast<std::size_t>(p.at - out);
}
