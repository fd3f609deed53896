// The request path in process, without sockets: how long one relayed
// request takes from dispatch to a finished reply, and how long a load of N
// hosts takes. Replies and system-log lines are counted, not sent.
#include "corvane.h"
#include "readfile.h"
#include "report.h"
#include "scrape.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int replies;
int lines;

// Stands in for the batch send: returning the full count tells the caller that every message went
// out.
int count_reply(int, mmsghdr *, unsigned count)
{
    replies += count;
    return static_cast<int>(count);
}

void count_line(int, const char *)
{
    lines++;
}

std::string bench_config(int hosts)
{
    std::string text = ".bench:sm=255.0.0.0:gw=10.0.0.1:ds=10.0.0.53 10.0.0.54:"
                       "bf=pxelinux.0:hn:sa=10.0.0.1:\n";
    char line[128];
    for (int i = 0; i < hosts; i++) {
        std::snprintf(line, sizeof line, "h%d:tc=.bench:ha=020000%06X:ip=10.%d.%d.%d:\n", i, i,
                      1 + (i >> 16), (i >> 8) & 255, i & 255);
        text += line;
    }
    return text;
}

// One file per host count, made once and removed at exit (the largest is
// 50 MB).
constexpr int max_config_files = 4;
std::string made[max_config_files];
int made_sizes[max_config_files];

void remove_config_files()
{
    for (const std::string &name : made)
        if (!name.empty())
            unlink(name.c_str());
}

// Returns the cached file for this host count or writes a new one. A size of 0 marks a free entry,
// so hosts must be above zero.
std::string config_file(int hosts)
{
    for (int i = 0; i < max_config_files; i++)
        if (made_sizes[i] == hosts)
            return made[i];
    char name[] = "/tmp/corvane-bench-XXXXXX";
    int fd = mkstemp(name);
    std::string text = bench_config(hosts);
    // A partly written file would time a smaller load than the one asked for, so a short write
    // aborts too.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
    close(fd);
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(remove_config_files);
    }
    for (int i = 0; i < max_config_files; i++)
        if (made_sizes[i] == 0) {
            made_sizes[i] = hosts;
            made[i] = name;
            break;
        }
    return name;
}

// May run many times in one process: the globals and indexes are set once, while the database is
// reloaded on each call to match the host count.
void setup(int hosts)
{
    static bool once = false;
    if (!once) {
        once = true;
        progname = "corvane";
        log_report_stderr(0);
        std::strcpy(my_hostname, "bench-server");
        inet_pton(AF_INET, "10.0.0.1", &my_addr);
        client_port = 68;
        server_port = 67;
        send_batch_hook = count_reply;
        make_indexes();
    }
    // Static, so the characters behind c_str() outlive this call; BM_Load reloads after it has
    // returned.
    static std::string path;
    path = config_file(hosts);
    bootptab_path = path.c_str();
    reload_database(1);
}

// The metrics listener on, as -m turns it on; the loop then asks it for
// its sockets and its wait, and runs it, once for every wake-up.
void metrics_on()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    if (!set_metrics_address("127.0.0.1:19167"))
        std::abort();
    start_metrics();
}

void metrics_wake()
{
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    int max_fd = 0;
    metrics_add_sockets(&readers, &writers, &max_fd);
    benchmark::DoNotOptimize(metrics_wait_ms());
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    metrics_after_wait(&readers, &writers);
}

void BM_RelayedRequest(benchmark::State &state)
{
    int hosts = static_cast<int>(state.range(0));
    setup(hosts);
    const bool metrics = state.range(2) != 0;
    if (metrics)
        metrics_on();
    system_log_hook = state.range(1) ? platform_system_log : count_line;
    alignas(8) static std::uint8_t buffer[request_buffer_size];
    auto *message = reinterpret_cast<bootp_msg *>(buffer);
    int client = 0;
    for (auto _ : state) {
        std::memset(buffer, 0, bootp_msg_size);
        message->op = BOOTREQUEST;
        message->htype = 1;
        message->hlen = 6;
        message->xid = static_cast<std::uint32_t>(client);
        inet_pton(AF_INET, "10.0.0.2", &message->giaddr);
        const std::uint8_t ha[6] = {2, 0, 0, static_cast<std::uint8_t>(client >> 16),
                                    static_cast<std::uint8_t>(client >> 8),
                                    static_cast<std::uint8_t>(client)};
        std::memcpy(message->chaddr, ha, 6);
        std::memcpy(message->vend, vm_rfc1048, 4);
        handle_message(buffer, bootp_msg_size, sockaddr_in{});
        if (metrics)
            metrics_wake();
        client = (client * 7 + 13) % hosts;
    }
    system_log_hook = count_line;
    state.counters["replies"] = replies;
}
// Second argument 1: lines formatted and written to /dev/log (when there is
// one) as the daemon does. Third argument 1: the metrics listener on, and
// asked once for every request, as if every request woke the loop.
BENCHMARK(BM_RelayedRequest)
    ->Args({1000, 0, 0})
    ->Args({100000, 0, 0})
    ->Args({1000000, 0, 0})
    ->Args({1000, 1, 0})
    ->Args({1000, 0, 1})
    ->Args({100000, 0, 1});

// setup has already loaded the file once, untimed, so the loop times reloads over an existing
// database.
void BM_Load(benchmark::State &state)
{
    int hosts = static_cast<int>(state.range(0));
    setup(hosts);
    for (auto _ : state)
        reload_database(1);
}
BENCHMARK(BM_Load)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
