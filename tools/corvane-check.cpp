// corvane-check: loads a host database with the daemon's own reader and
// evaluator, reports each refusal and warning with the line on which its entry
// starts, and optionally dumps the database or shows which entry answers a
// client and what the reply would hold.

#include "decode.h"

#include "corvane.h"
#include "dumptab.h"
#include "getif.h"
#include "hash.h"
#include "hwaddr.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"
#include "tzone.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netdb.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int exit_clean = 0;
constexpr int exit_refused = 1;  // also: the looked-up client gets no reply
constexpr int exit_usage = 2;

const char usage_text[] =
    "usage: corvane-check [options] [configfile]\n"
    "  -d, --dump            write the loaded database to standard output\n"
    "  -l, --lookup CLIENT   show the entry and the reply for a hardware address\n"
    "                        (08:00:20:01:59:C3) or a client IP address\n"
    "  -H, --htype N         hardware type of the looked-up address (default 1)\n"
    "  -m, --magic FORM      vendor area of the looked-up request: rfc1048 (default),\n"
    "                        zor or none\n"
    "  -j, --json            print the lookup as one JSON object\n"
    "  -h, --help            show this text\n"
    "The configuration file defaults to /etc/bootptab.\n";

struct check_options {
    const char *path = "/etc/bootptab";
    bool dump = false;
    const char *lookup = nullptr;
    int htype = 1;
    const std::uint8_t *magic = vm_rfc1048;
    bool json = false;
};

// Diagnostics go to standard output unless it carries the dump or JSON.
std::FILE *messages = stdout;
const char *config_name = "";
enum class phase { loading, dumping, lookup };
phase current_phase = phase::loading;
int refused = 0;
int duplicates = 0;
std::vector<std::string> lookup_reports;
std::vector<std::string> log_lines;

// Counts refusals and duplicates by the kind the reader gave each report, and
// prefixes each report with the line on which the entry being read started.
void on_report(int, report_kind kind, const char *text)
{
    if (current_phase == phase::dumping)
        return;
    if (current_phase == phase::lookup) {
        lookup_reports.emplace_back(text);
        return;
    }
    if (kind == report_kind::refusal)
        refused++;
    else if (kind == report_kind::duplicate)
        duplicates++;
    std::fprintf(messages, "%s:%d: %s\n", config_name, scan_entry_line, text);
}

void on_system_log(int, const char *text)
{
    std::string line = text;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    log_lines.push_back(line);
}

struct captured_send {
    bool sent = false;
    std::array<std::uint8_t, request_buffer_size> data{};
    std::size_t length = 0;
    sockaddr_in to{};
};
captured_send captured;

int on_send(int, mmsghdr *messages, unsigned count)
{
    // One request makes one reply at the most.
    const msghdr &message = messages[0].msg_hdr;
    std::size_t length = message.msg_iov[0].iov_len;
    captured.sent = true;
    captured.length = length < captured.data.size() ? length : captured.data.size();
    std::memcpy(captured.data.data(), message.msg_iov[0].iov_base, captured.length);
    std::memcpy(&captured.to, message.msg_name, sizeof captured.to);
    return static_cast<int>(count);
}

int on_arp_set(const arp_request &)
{
    return 0;
}

[[noreturn]] void usage_error(const char *format, const char *value)
{
    std::fputs("corvane-check: ", stderr);
    std::fprintf(stderr, format, value);
    std::fputs("\nTry 'corvane-check --help' for more information.\n", stderr);
    std::exit(exit_usage);
}

check_options parse_command_line(int argc, char **argv)
{
    static const option long_options[] = {
        {"dump", no_argument, nullptr, 'd'},
        {"lookup", required_argument, nullptr, 'l'},
        {"htype", required_argument, nullptr, 'H'},
        {"magic", required_argument, nullptr, 'm'},
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    check_options options;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":dl:H:m:jh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'd':
            options.dump = true;
            break;
        case 'l':
            options.lookup = optarg;
            break;
        case 'H': {
            char *end;
            errno = 0;
            long type = std::strtol(optarg, &end, 0);
            if (errno || *end || end == optarg || type < 0 || type > 255)
                usage_error("bad hardware type (0 to 255): %s", optarg);
            options.htype = static_cast<int>(type);
            break;
        }
        case 'm':
            if (std::strcmp(optarg, "rfc1048") == 0)
                options.magic = vm_rfc1048;
            else if (std::strcmp(optarg, "zor") == 0)
                options.magic = vm_zor;
            else if (std::strcmp(optarg, "none") == 0)
                options.magic = nullptr;
            else
                usage_error("bad vendor magic (rfc1048, zor or none): %s", optarg);
            break;
        case 'j':
            options.json = true;
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            std::exit(exit_clean);
        case ':':
            usage_error("option needs a value: %s", argv[optind - 1]);
        default:
            usage_error("unknown option: %s", argv[optind - 1]);
        }
    }
    if (optind < argc)
        options.path = argv[optind++];
    if (optind < argc)
        usage_error("unexpected argument: %s", argv[optind]);
    if (options.dump && options.lookup)
        usage_error("%s", "--dump and --lookup do not go together");
    if (options.json && !options.lookup)
        usage_error("%s", "--json goes with --lookup");
    return options;
}

struct lookup_request {
    bool by_ip = false;
    in_addr_t ciaddr = 0;
    std::uint8_t chaddr[16] = {};
    int hlen = 0;
};

lookup_request parse_client(const check_options &options)
{
    lookup_request client;
    in_addr address;
    if (inet_pton(AF_INET, options.lookup, &address) == 1) {
        client.by_ip = true;
        client.ciaddr = address.s_addr;
        return client;
    }
    client.hlen = parse_hw_address(options.lookup, client.chaddr, sizeof client.chaddr);
    if (client.hlen < 0)
        usage_error("not a hardware or IP address: %s", options.lookup);
    return client;
}

// The entry that the daemon's lookups find for the client, for display; the
// reply itself comes from serve_request.
const host_entry *answering_entry(const lookup_request &client, int htype)
{
    if (client.by_ip) {
        const host_entry *entry = find_by_ip(client.ciaddr);
        return entry ? entry : find_net_entry(client.ciaddr);
    }
    if (!hw_info_for(htype))
        return nullptr;
    return find_by_hw(static_cast<std::uint8_t>(htype), client.chaddr);
}

// Builds the request in the daemon's own buffer and serves it with every
// platform call replaced, so nothing leaves this process.
int run_lookup(const check_options &options)
{
    lookup_request client = parse_client(options);

    static std::uint8_t buffer[request_buffer_size];
    request_buffer = buffer;
    request_length = static_cast<int>(bootp_msg_size);
    auto *message = reinterpret_cast<bootp_msg *>(buffer);
    message->op = BOOTREQUEST;
    message->htype = static_cast<std::uint8_t>(options.htype);
    message->hlen = static_cast<std::uint8_t>(client.hlen);
    message->xid = htonl(0x636b6c70);
    message->ciaddr = client.ciaddr;
    std::memcpy(message->chaddr, client.chaddr, sizeof message->chaddr);
    if (options.magic) {
        std::memcpy(message->vend, options.magic, 4);
        if (options.magic == vm_rfc1048)
            message->vend[4] = 255;
    }

    if (gethostname(my_hostname, sizeof my_hostname - 1) < 0)
        std::strcpy(my_hostname, "localhost");
    if (lookup_host_addr(my_hostname, &my_addr) < 0)
        my_addr = 0;
    servent *service = getservbyname("bootps", "udp");
    server_port = service ? ntohs(static_cast<std::uint16_t>(service->s_port)) : 67;
    service = getservbyname("bootpc", "udp");
    client_port = service ? ntohs(static_cast<std::uint16_t>(service->s_port)) : 68;
    server_socket = -1;

    send_batch_hook = on_send;
    arp_set_hook = on_arp_set;
    // The interface list is read from this host (reading it sends nothing),
    // so siaddr comes out as the daemon here would choose it.
    system_log_hook = on_system_log;
    current_phase = phase::lookup;

    const host_entry *entry = answering_entry(client, options.htype);
    checked_request request;
    if (check_request(&request) == 0)
        serve_request(request);

    decoded_reply reply{};
    bool decoded = captured.sent &&
                   decode_reply(captured.data.data(), captured.length, &reply) == 0;
    std::string entry_name = entry && entry->host_name ? entry->host_name->text : "";
    std::string destination = inet_ntoa(captured.to.sin_addr);
    unsigned port = ntohs(captured.to.sin_port);

    if (options.json) {
        std::string members = "\"entry\":" + (entry ? json_string(entry_name) : "null");
        members += ",\"log\":[";
        for (std::size_t i = 0; i < log_lines.size(); i++)
            members += (i ? "," : "") + json_string(log_lines[i]);
        members += "],\"reports\":[";
        for (std::size_t i = 0; i < lookup_reports.size(); i++)
            members += (i ? "," : "") + json_string(lookup_reports[i]);
        members += "]";
        if (decoded) {
            members += ",\"to\":" + json_string(destination) + ",\"port\":" + std::to_string(port);
            std::printf("%s\n", format_reply_json(reply, members).c_str());
        } else {
            std::printf("{%s,\"reply\":null}\n", members.c_str());
        }
    } else {
        std::printf("lookup  %s\n", options.lookup);
        std::printf("entry   %s\n", entry ? entry_name.c_str() : "(none)");
        for (const std::string &line : log_lines)
            std::printf("log     %s\n", line.c_str());
        for (const std::string &line : lookup_reports)
            std::printf("report  %s\n", line.c_str());
        if (decoded)
            std::printf("reply to %s:%u, %zu octets\n%s", destination.c_str(), port,
                        captured.length, format_reply_text(reply).c_str());
        else
            std::printf("no reply\n");
    }
    return decoded ? exit_clean : exit_refused;
}

}  // namespace

int main(int argc, char **argv)
{
    check_options options = parse_command_line(argc, argv);
    if (options.dump || options.json)
        messages = stderr;

    progname = "corvane-check";
    debug_level = 0;
    log_report_stderr(0);
    report_hook = on_report;
    config_name = options.path;
    bootptab_path = options.path;

    // The loader would only report this; the checker has nothing to check.
    std::FILE *probe = std::fopen(options.path, "r");
    if (!probe) {
        std::fprintf(stderr, "corvane-check: %s: %s\n", options.path, std::strerror(errno));
        return exit_usage;
    }
    std::fclose(probe);

    capture_time_offset();
    make_indexes();
    reload_database(1);

    std::fprintf(messages, "%s: %d entries, %d hosts, %d refused, %d duplicates\n", config_name,
                 entries_read, hosts_read, refused, duplicates);
    int status = refused || duplicates ? exit_refused : exit_clean;

    if (options.dump) {
        current_phase = phase::dumping;
        write_dump_stream(stdout, "/dev/stdout");
    }
    if (options.lookup) {
        int found = run_lookup(options);
        if (found != exit_clean)
            status = found;
    }
    std::fflush(stdout);
    clear_database();
    return status;
}
