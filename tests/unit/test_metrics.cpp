// The metrics page: every family with its HELP and TYPE lines, the same
// numbers as the counter line, a cumulative histogram, and one "does not
// fit" answer for a buffer too small.
#include "counters.h"
#include "metrics.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string page()
{
    static char text[metrics_page_size];
    const std::size_t n = render_metrics(text, sizeof text);
    EXPECT_GT(n, 0u);
    return std::string(text, n);
}

// Sample lines by name and labels: "name{labels}" -> value.
std::map<std::string, std::string> samples(const std::string &text)
{
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            found[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    return found;
}

TEST(Metrics, PageTellsTheCountersLineNumbersWithHelpAndType)
{
    const server_counts saved = counts;
    counts = {};
    // Distinct numbers, so that no count shows up under another's name.
    counts.requests = 1001;
    counts.bootp_replies = 11;
    counts.offers = 12;
    counts.acks = 13;
    counts.naks = 14;
    counts.unknown = 15;
    counts.ignored = 16;
    counts.refused = 17;
    counts.held = 18;
    counts.hostile = 19;
    counts.log_lines_lost = 20;
    counts.reloads = 21;
    counts.passed_on = 22;
    counts.questions = 23;
    counts.answers = 24;
    counts.question_timeouts = 25;
    count_request_kind(0, false);
    count_request_kind(1, false);
    count_request_kind(1, false);
    count_request_kind(0, true);
    count_reply_time(40, 2);      // two replies in the first bucket
    count_reply_time(3000, 1);    // one between 2.5 and 5 ms
    count_reply_time(900000, 1);  // one above the last bound
    const std::string text = page();
    auto s = samples(text);
    counts = saved;

    const std::map<std::string, std::string> expected = {
        {"corvane_requests_received_total", "1001"},
        {"corvane_requests_total{outcome=\"replied\"}", "50"},
        {"corvane_requests_total{outcome=\"unknown\"}", "15"},
        {"corvane_requests_total{outcome=\"ignored\"}", "16"},
        {"corvane_requests_total{outcome=\"refused\"}", "17"},
        {"corvane_requests_total{outcome=\"held\"}", "18"},
        {"corvane_requests_total{outcome=\"hostile\"}", "19"},
        {"corvane_request_types_total{protocol=\"bootp\",type=\"bootp\"}", "1"},
        {"corvane_request_types_total{protocol=\"dhcp\",type=\"discover\"}", "2"},
        {"corvane_request_types_total{protocol=\"dhcp\",type=\"invalid\"}", "1"},
        {"corvane_request_types_total{protocol=\"dhcp\",type=\"inform\"}", "0"},
        {"corvane_replies_total{type=\"bootp\"}", "11"},
        {"corvane_replies_total{type=\"offer\"}", "12"},
        {"corvane_replies_total{type=\"ack\"}", "13"},
        {"corvane_replies_total{type=\"nak\"}", "14"},
        {"corvane_replies_passed_on_total", "22"},
        {"corvane_reloads_total", "21"},
        {"corvane_resolver_questions_total", "23"},
        {"corvane_resolver_answers_total", "24"},
        {"corvane_resolver_timeouts_total", "25"},
        {"corvane_log_lines_lost_total", "20"},
        {"corvane_reply_duration_seconds_bucket{le=\"0.000050\"}", "2"},
        {"corvane_reply_duration_seconds_bucket{le=\"0.002500\"}", "2"},
        {"corvane_reply_duration_seconds_bucket{le=\"0.005000\"}", "3"},
        {"corvane_reply_duration_seconds_bucket{le=\"0.100000\"}", "3"},
        {"corvane_reply_duration_seconds_bucket{le=\"+Inf\"}", "4"},
        {"corvane_reply_duration_seconds_count", "4"},
        {"corvane_reply_duration_seconds_sum", "0.903080"},
        {"corvane_build_info{version=\"2.1\",systemd=\"yes\"}", "1"},
    };
    for (const auto &[name, value] : expected) {
        if (name.starts_with("corvane_build_info")) {
            EXPECT_TRUE(s.contains(name) ||
                        s.contains("corvane_build_info{version=\"2.1\",systemd=\"no\"}"))
                << text;
            continue;
        }
        EXPECT_EQ(s[name], value) << name;
    }
    for (const char *gauge : {"corvane_declined_addresses_held", "corvane_unknown_clients",
                              "corvane_unknown_clients_first_heard_total"})
        EXPECT_TRUE(s.contains(gauge)) << gauge;

    // Each family has its HELP and TYPE line once, before its samples.
    std::map<std::string, int> helps, types;
    std::regex help(R"(^# HELP (\w+) .+$)"), type(R"(^# TYPE (\w+) (counter|gauge|histogram)$)");
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, help))
            helps[m[1]]++;
        else if (std::regex_match(line, m, type))
            types[m[1]]++;
        else
            ASSERT_NE(line[0], '#') << line;
    }
    EXPECT_EQ(helps, types);
    for (const auto &[name, value] : s) {
        std::string family = name.substr(0, name.find('{'));
        for (const char *suffix : {"_bucket", "_sum", "_count"})
            if (family.ends_with(suffix) && !helps.contains(family))
                family = family.substr(0, family.size() - std::string(suffix).size());
        EXPECT_EQ(helps[family], 1) << name;
    }
}

TEST(Metrics, PageThatDoesNotFitIsNone)
{
    char small[100];
    EXPECT_EQ(render_metrics(small, sizeof small), 0u);
    EXPECT_EQ(render_metrics(small, 0), 0u);
    EXPECT_LT(page().size(), metrics_page_size / 2);
}

} // namespace
