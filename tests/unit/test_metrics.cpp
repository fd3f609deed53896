// The metrics page: every family with its HELP and TYPE lines, the same
// numbers as the counter line, a cumulative histogram, and one "does not
// fit" answer for a buffer too small.
#include "counters.h"
#include "load_figures.h"
#include "metrics.h"

#include "scrape.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/socket.h>
#include <unistd.h>
#include <sstream>
#include <string>

namespace {

// Renders into a static buffer that the next call overwrites, and returns a copy by length. A
// length of 0 would mean that the page did not fit.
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
    // Cut at the last space, so spaces inside a label stay in the key: x{a="b c"} 5 gives the key
    // x{a="b c"} and the value 5. Values stay text, which lets tests check the number of decimals
    // too.
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            found[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    return found;
}

// Fills the counters, renders once, then checks the values and the layout of that same page.
TEST(Metrics, PageTellsTheCountersLineNumbersWithHelpAndType)
{
    // The counters are shared by the whole process, so they are put back as soon as the page has
    // been rendered and before anything is compared.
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
    counts.parked = 18;
    counts.hostile = 19;
    counts.log_lines_lost = 20;
    counts.reloads = 21;
    counts.passed_on = 22;
    counts.questions = 23;
    counts.answers = 24;
    counts.question_timeouts = 25;
    counts.declines_refused = 26;
    counts.heard_evicted = 27;
    counts.unrelayed_port = 28;
    // The four calls are expected back as one bootp, two discover and, through the flag, one
    // invalid.
    count_request_kind(0, false);
    count_request_kind(1, false);
    count_request_kind(1, false);
    count_request_kind(0, true);
    // Times are in microseconds. The sum is 2 * 40 + 3000 + 900000 = 903080, shown as 0.903080
    // seconds.
    count_reply_time(40, 2);      // two replies in the first bucket
    count_reply_time(3000, 1);    // one between 2.5 and 5 ms
    count_reply_time(900000, 1);  // one above the last bound
    const std::string text = page();
    auto s = samples(text);
    counts = saved;

    // Some values are derived: replied is 11 + 12 + 13 + 14 = 50. Buckets are cumulative, so 2,
    // then 3 from the 5 ms bound on, and 4 at +Inf, which also counts the reply of 0.9 seconds.
    const std::map<std::string, std::string> expected = {
        {"corvane_requests_received_total", "1001"},
        {"corvane_requests_total{outcome=\"replied\"}", "50"},
        {"corvane_requests_total{outcome=\"unknown\"}", "15"},
        {"corvane_requests_total{outcome=\"ignored\"}", "16"},
        {"corvane_requests_total{outcome=\"refused\"}", "17"},
        {"corvane_requests_total{outcome=\"parked\"}", "18"},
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
        {"corvane_reloads_total{kind=\"full\"}", "21"},
        {"corvane_resolver_questions_total", "23"},
        {"corvane_resolver_answers_total", "24"},
        {"corvane_resolver_timeouts_total", "25"},
        {"corvane_log_lines_lost_total", "20"},
        {"corvane_declines_refused_total", "26"},
        {"corvane_heard_requests_evicted_total", "27"},
        {"corvane_unrelayed_relay_info_total", "28"},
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
        // The systemd label depends on how the program was built, so either value is accepted.
        if (name.starts_with("corvane_build_info")) {
            EXPECT_TRUE(s.contains(name) ||
                        s.contains("corvane_build_info{version=\"2.1\",systemd=\"no\"}"))
                << text;
            continue;
        }
        // A missing sample reads as an empty string, which fails against any of the expected
        // values.
        EXPECT_EQ(s[name], value) << name;
    }
    // Nothing here sets these three, so just their presence is checked.
    for (const char *gauge : {"corvane_declined_addresses", "corvane_unknown_clients",
                              "corvane_unknown_clients_first_heard_total"})
        EXPECT_TRUE(s.contains(gauge)) << gauge;

    // Each family has its HELP and TYPE line once, before its samples.
    std::map<std::string, int> helps, types;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string hash, kind, name, rest;
        words >> hash >> kind >> name;
        // The rest keeps the space after the name, hence " counter" with its blank below and a
        // length above 1 for a help text that is not empty.
        std::getline(words, rest);
        if (hash != "#")
            continue;
        if (kind == "HELP" && rest.size() > 1)
            helps[name]++;
        else if (kind == "TYPE" && (rest == " counter" || rest == " gauge" || rest == " histogram"))
            types[name]++;
        else
            ADD_FAILURE() << line;
    }
    // Equal maps mean the same families with the same number of lines; the check for 1 below then
    // rules out repeats.
    EXPECT_EQ(helps, types);
    for (const auto &[name, value] : s) {
        std::string family = name.substr(0, name.find('{'));
        // A histogram's samples carry a suffix its HELP line lacks, so
        // corvane_reply_duration_seconds_bucket is looked up as corvane_reply_duration_seconds. A
        // name that is a family in its own right keeps its ending.
        for (const char *suffix : {"_bucket", "_sum", "_count"})
            if (family.ends_with(suffix) && !helps.contains(family))
                family = family.substr(0, family.size() - std::string(suffix).size());
        EXPECT_EQ(helps[family], 1) << name;
    }
}

// The figures of the last load, full or incremental, and the time of the
// last one that went in place; only an incremental change is counted here,
// a full reload where it begins.
TEST(Metrics, LoadFiguresAreTheLastLoadsAndAnIncrementalOneIsCountedByKind)
{
    const server_counts saved_counts = counts;
    const load_figures saved = loads;
    // A value other than 0 shows that the full count is taken from here and that note_load adds
    // nothing to it.
    counts.reloads = 4;
    loads = {};
    const double before = static_cast<double>(time(nullptr));
    // Going by the checks below, the arguments are the duration in seconds, entries refused,
    // warnings, and whether the load went in place.
    note_load(load_kind::full, 0.25, 3, 2, true);
    // time counts whole seconds while the stamp may carry a fraction: a load at 100.7 lies between
    // 100 and 100 + 1.
    const double after = static_cast<double>(time(nullptr)) + 1;
    auto s = samples(page());
    EXPECT_EQ(s["corvane_reloads_total{kind=\"full\"}"], "4");
    EXPECT_EQ(s["corvane_reloads_total{kind=\"incremental\"}"], "0");
    EXPECT_EQ(s["corvane_last_load_entries_refused"], "3");
    EXPECT_EQ(s["corvane_last_load_warnings"], "2");
    EXPECT_EQ(s["corvane_last_load_duration_seconds"], "0.250000");
    EXPECT_EQ(s["corvane_last_load_successful"], "1");
    const double success = std::stod(s["corvane_last_load_success_timestamp_seconds"]);
    EXPECT_GE(success, before);
    EXPECT_LE(success, after);

    // An incremental change that went in place replaces the figures and
    // bumps its own counter alone.
    note_load(load_kind::incremental, 0.000125, 0, 1, true);
    s = samples(page());
    EXPECT_EQ(s["corvane_reloads_total{kind=\"full\"}"], "4");
    EXPECT_EQ(s["corvane_reloads_total{kind=\"incremental\"}"], "1");
    EXPECT_EQ(s["corvane_last_load_entries_refused"], "0");
    EXPECT_EQ(s["corvane_last_load_warnings"], "1");
    EXPECT_EQ(s["corvane_last_load_duration_seconds"], "0.000125");
    EXPECT_EQ(counts.reloads, 4u);

    // One that changed nothing tells its figures but leaves the time of the
    // last success where it was.
    loads.last_success = 1234.5;
    note_load(load_kind::incremental, 0.001, 1, 0, false);
    s = samples(page());
    EXPECT_EQ(s["corvane_reloads_total{kind=\"incremental\"}"], "2");
    EXPECT_EQ(s["corvane_last_load_entries_refused"], "1");
    EXPECT_EQ(s["corvane_last_load_successful"], "0");
    EXPECT_EQ(s["corvane_last_load_success_timestamp_seconds"], "1234.500000");
    loads = saved;
    counts = saved_counts;
}

// Too little room must yield 0 and not a cut-off page; a size of 0 is the extreme case. The last
// check keeps half the buffer free, which leaves space for longer numbers.
TEST(Metrics, PageThatDoesNotFitIsNone)
{
    char small[100];
    EXPECT_EQ(render_metrics(small, sizeof small), 0u);
    EXPECT_EQ(render_metrics(small, 0), 0u);
    EXPECT_LT(page().size(), metrics_page_size / 2);
}

// Takes the names from the rendered page, so a metric added to the code without a word in the
// manual fails here.
TEST(Metrics, ManualListsEveryMetric)
{
    std::ifstream in(CORVANE_SOURCE_DIR "/man/in.corvane.8");
    std::stringstream manual;
    manual << in.rdbuf();
    // A manual that could not be opened reads as empty; stopping here gives one clear failure
    // instead of one for each metric.
    ASSERT_FALSE(manual.str().empty());
    std::istringstream lines(page());
    std::string line;
    int names = 0;
    while (std::getline(lines, line)) {
        if (!line.starts_with("# TYPE "))
            continue;
        // "# TYPE " is 7 characters long, so the name runs from position 7 to the next space.
        const std::string name = line.substr(7, line.find(' ', 7) - 7);
        EXPECT_NE(manual.str().find(name), std::string::npos) << name;
        names++;
    }
    // Without this, a page that had no TYPE lines would pass with nothing compared.
    EXPECT_GT(names, 10);
}

// Binds to loopback with port 0, so the kernel chooses, and reports the port in host order. A
// stream socket is also made to listen, so that clients can connect at once. On failure it returns
// -1 and leaves port untouched.
int bound_socket(int type, std::uint16_t *port)
{
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        (type == SOCK_STREAM && listen(fd, 4) < 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) < 0)
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

// Tells whether a descriptor refers to the expected socket after it has been moved, as the bound
// port moves with it.
std::uint16_t port_of(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// What socket activation passes, as systemd passes it: descriptors from 3
// on, named by LISTEN_PID and LISTEN_FDS. The datagram socket becomes
// descriptor 0 and the stream socket serves the page.
int passed_sockets_child()
{
    std::uint16_t udp_port = 0, tcp_port = 0;
    // Made away from 3 and 4 first, which they may be given otherwise.
    const int udp = fcntl(bound_socket(SOCK_DGRAM, &udp_port), F_DUPFD, 100);
    // F_DUPFD gives the lowest free number from 100 up. If bound_socket returned -1, fcntl fails
    // too and the check below catches it.
    const int tcp = fcntl(bound_socket(SOCK_STREAM, &tcp_port), F_DUPFD, 100);
    // Each way to fail returns its own number, so the exit status tells the step: 2 is the
    // preparation, 7 a wrong page.
    if (udp < 0 || tcp < 0 || dup2(udp, 3) != 3 || dup2(tcp, 4) != 4)
        return 2;
    close(udp);
    close(tcp);
    // Has to be the pid of the process that takes the sockets, so it is set here in the child and
    // not in the test.
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "2", 1);
    take_passed_sockets();
    int type = 0;
    socklen_t length = sizeof type;
    // Type and port together show that descriptor 0 is the datagram socket passed in, and not what
    // standard input was before.
    if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &length) < 0 || type != SOCK_DGRAM ||
        port_of(0) != udp_port)
        return 3;
    // The old number must be closed once the socket has moved to 0, and the variable gone, so that
    // programs started later do not take the sockets for theirs.
    if (fcntl(3, F_GETFD) != -1 || std::getenv("LISTEN_FDS"))
        return 8;
    start_metrics();
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(tcp_port);
    // The kernel completes the connection from the listen queue before anyone accepts it, so one
    // thread can be client and server in turn.
    if (connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        return 4;
    const char ask[] = "GET /metrics HTTP/1.0\r\n\r\n";
    // Without the string's closing zero, which is no part of the request.
    if (write(client, ask, sizeof ask - 1) != static_cast<ssize_t>(sizeof ask - 1))
        return 5;
    std::string reply;
    char chunk[4096];
    // Client and server share this loop. With 20 ms a round it ends after about 4 seconds if the
    // connection stays idle.
    for (int round = 0; round < 200; round++) {
        fd_set readers, writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        // Starts at the client's descriptor, which metrics_add_sockets knows nothing about.
        int max_fd = client;
        FD_SET(client, &readers);
        metrics_add_sockets(&readers, &writers, &max_fd);
        timeval limit{0, 20000};
        if (select(max_fd + 1, &readers, &writers, nullptr, &limit) < 0)
            return 6;
        metrics_after_wait(&readers, &writers);
        if (FD_ISSET(client, &readers)) {
            const ssize_t n = read(client, chunk, sizeof chunk);
            // 0 means that the server has closed the connection, which marks the end of the reply.
            if (n <= 0)
                break;
            reply.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The page must begin right after the blank line that ends the headers.
    const bool served = reply.starts_with("HTTP/1.1 200") &&
                        reply.find("\r\n\r\n# HELP corvane_") != std::string::npos;
    return served ? 0 : 7;
}

// EXPECT_EXIT runs the check in a child process, which matters because it replaces descriptors 0,
// 3 and 4 and alters the environment. _Exit hands over the status without running exit handlers or
// static destructors.
TEST(MetricsDeathTest, PassedSocketsBecomeTheServerAndTheMetricsListener)
{
    EXPECT_EXIT(std::_Exit(passed_sockets_child()), testing::ExitedWithCode(0), "");
}

} // namespace
