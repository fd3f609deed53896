#pragma once

// Process-wide settings: what the command line and start-up set, read by
// every module.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

extern const char *progname;
extern int debug_level;
extern bool standalone_mode;
extern timeval inactivity_timeout;
extern timeval *wait_limit;
extern const char *bootptab_path;
// Whether loads read the host directories after the file: the daemon and
// the checker turn it on; other programs and tests read what they are given.
extern bool read_host_directories;
// What to do about a host database the systemd service cannot open.
inline constexpr char service_unreadable_fix[] =
    "the service runs as a dynamic user: make the file readable by others, mode 0644";
extern const char *dump_path;
extern const char *start_directory;
// The user of -u, whom the server becomes once its socket is bound; nullptr
// keeps the user it was started as.
extern const char *run_as_user;
extern int server_socket;
extern std::uint16_t server_port;
extern std::uint16_t client_port;
inline constexpr std::size_t hostname_size = 256;
extern char my_hostname[hostname_size];
extern in_addr_t my_addr;
