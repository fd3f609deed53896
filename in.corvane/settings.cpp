#include "settings.h"

const char *progname = "corvane";
int debug_level = 0;
bool standalone_mode = true;
timeval inactivity_timeout = {15 * 60, 0};
timeval *wait_limit = &inactivity_timeout;
const char *bootptab_path = "/etc/bootptab";
bool read_host_directories = false;
const char *dump_path = "/tmp/corvane.dump";
const char *start_directory = nullptr;
const char *run_as_user = nullptr;
int server_socket = 0;
std::uint16_t server_port = 0;
std::uint16_t client_port = 0;
char my_hostname[hostname_size];
in_addr_t my_addr = 0;
