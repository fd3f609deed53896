#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <sstream>
#include <string>
#include <vector>

// Arguments of the benchmark's tools. Each tool names itself and its
// usage text at the start of main; a bad address ends it with status 2, as a
// bad switch does.
inline const char *bench_tool = "bench";
inline void (*bench_usage)() = nullptr;
inline constexpr std::size_t max_listed = 16;  // addresses in one list argument

inline in_addr_t parse_addr(const char *text)
{
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) {
        std::fprintf(stderr, "%s: bad address %s\n", bench_tool, text);
        std::exit(2);
    }
    return a.s_addr;
}

// One to max_listed addresses separated by commas; empty items are skipped.
inline std::vector<in_addr_t> parse_addr_list(const char *text)
{
    std::vector<in_addr_t> list;
    std::stringstream in{std::string(text)};
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            list.push_back(parse_addr(item.c_str()));
    if (list.empty() || list.size() > max_listed) {
        if (bench_usage)
            bench_usage();
        std::exit(2);
    }
    return list;
}

// The switches that describe a reply's values: the load generator checks
// replies against them and the reflector sends them.
enum reply_switch { opt_mask = 256, opt_router, opt_dns, opt_file, opt_siaddr, opt_hostname };
inline constexpr option reply_long_options[] = {
    {"mask", required_argument, nullptr, opt_mask},
    {"router", required_argument, nullptr, opt_router},
    {"dns", required_argument, nullptr, opt_dns},
    {"file", required_argument, nullptr, opt_file},
    {"siaddr", required_argument, nullptr, opt_siaddr},
    {"hostname", no_argument, nullptr, opt_hostname},
    {nullptr, 0, nullptr, 0},
};
