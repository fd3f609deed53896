// What the daemon's fuzz targets share: a server on two fixed segments
// whose ARP entries, interface list and system log stay in the process, and
// a fixed database read from the fuzz directory.
#pragma once

#include "decline.h"
#include "dhcp.h"
#include "getif.h"
#include "heard.h"
#include "hwaddr.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"
#include "settings.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz_world {

inline constexpr unsigned eth0_index = 2;
inline constexpr unsigned eth1_index = 3;

inline int record_arp(const arp_request &request)
{
    if (request.length < 0 || request.length > arp_hw_octets)
        std::abort();
    return 0;
}

inline int fixed_interfaces(std::vector<interface_record> &records)
{
    const struct {
        const char *name;
        unsigned index;
        const char *address;
    } listed[] = {{"eth0", eth0_index, "192.168.50.1"}, {"eth1", eth1_index, "10.1.2.3"}};
    records.clear();
    for (const auto &l : listed) {
        interface_record record{};
        std::strcpy(record.name, l.name);
        record.index = l.index;
        inet_pton(AF_INET, l.address, &record.address);
        inet_pton(AF_INET, "255.255.255.0", &record.netmask);
        records.push_back(record);
    }
    return 0;
}

inline void quiet_log(int, const char *text)
{
    // Every line must be a finished text; reading it all catches a missing NUL.
    volatile std::size_t n = std::strlen(text);
    (void)n;
}

// The server "bootserv" at 192.168.50.1 with the fixed segments, its
// database loaded from CORVANE_FUZZ_BOOTPTAB or the fuzz directory's own.
inline void set_up_server()
{
    progname = "corvane";
    debug_level = 0;
    std::strcpy(my_hostname, "bootserv");
    inet_pton(AF_INET, "192.168.50.1", &my_addr);
    client_port = 68;
    server_port = 67;
    server_socket = -1;
    arp_set_hook = record_arp;
    interface_query_hook = fixed_interfaces;
    system_log_hook = quiet_log;
    log_report_stderr(0);
    // Names are asked of a loopback port where nothing listens, never of
    // the machine's name servers.
    resolver_use_servers("127.0.0.1:1");
    const char *fixture = std::getenv("CORVANE_FUZZ_BOOTPTAB");
    bootptab_path = fixture ? fixture : FUZZ_DIR "/bootptab";
    make_indexes();
    reload_database(1);
}

// What one input may leave behind for the next: requests heard, which let a
// later reply through, and declined addresses, which are not offered. Each
// input starts without them, so that what it finds it finds again alone.
inline void start_input()
{
    forget_heard_requests();
    clear_declines();
}

} // namespace fuzz_world
