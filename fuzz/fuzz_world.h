// What the daemon's fuzz targets share: a server on two fixed segments
// whose ARP entries, interface list and system log stay in the process, and
// a fixed database read from the fuzz directory.
#pragma once

#include "clock.h"
#include "decline.h"
#include "dhcp.h"
#include "getif.h"
#include "heard.h"
#include "hwaddr.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"
#include "settings.h"
#include "unknown.h"

#include <array>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
// later reply through, declined addresses, which are not offered, and
// unknown clients. Each input starts without them, so that what it finds it
// finds again alone.
inline void start_input()
{
    forget_heard_requests();
    clear_declines();
    forget_unknown_clients();
}

// The unknown-client table agrees with itself: newest first by when each
// was last heard, every client's times and address in bounds; and its
// record, with whatever the clients said, is written whole (a system call
// or two a client, so not after every step).
inline void check_unknown_clients(bool write_record)
{
    static std::array<const unknown_client *, unknown_table_size> newest;
    static std::FILE *sink = std::fopen("/dev/null", "w");
    const std::size_t count = unknown_client_count();
    if (count > unknown_table_size || !sink)
        std::abort();
    if (newest_unknown_clients(newest) != count)
        std::abort();
    for (std::size_t i = 0; i < count; i++) {
        const unknown_client &c = *newest[i];
        for (const unknown_text *said : {&c.vendor_class, &c.user_class, &c.ipxe, &c.client_id,
                                         &c.host_name, &c.circuit_id, &c.remote_id})
            if (said->length > unknown_text_size)
                std::abort();
        if (c.hlen > unknown_chaddr_size || c.requests == 0 ||
            c.first_heard_ms > c.last_heard_ms ||
            (i > 0 && c.last_heard_ms > newest[i - 1]->last_heard_ms))
            std::abort();
    }
    if (write_record && write_unknown_stream(sink, monotonic_ms(), std::time(nullptr)) != count)
        std::abort();
}

} // namespace fuzz_world
