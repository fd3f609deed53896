// corvane-check: loads a host database with the daemon's own reader and
// evaluator, reports each refusal and each value the reader takes otherwise
// than written, looks over the loaded database for entries that can never
// answer as meant, builds every host's reply to see that it fits, and
// optionally dumps the database or shows which entry answers a client and
// what the reply would hold.

#include "decode.h"

#include "answer.h"
#include "corvane.h"
#include "dovend.h"
#include "dumptab.h"
#include "getif.h"
#include "hash.h"
#include "hwaddr.h"
#include "lookup.h"
#include "netboot.h"
#include "proxy.h"
#include "readfile.h"
#include "report.h"
#include "rfc1048.h"
#include "serve.h"
#include "tzone.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <map>
#include <netdb.h>
#include <set>
#include <string>
#include <strings.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int exit_clean = 0;
constexpr int exit_refused = 1;  // also: the looked-up client gets no reply
constexpr int exit_usage = 2;
constexpr int exit_warned = 3;   // loaded, but with warnings

const char usage_text[] =
    "usage: corvane-check [options] [configfile]\n"
    "  -d, --dump            write the loaded database to standard output\n"
    "  -l, --lookup CLIENT   show the entry and the reply for a hardware address\n"
    "                        (08:00:20:01:59:C3) or a client IP address\n"
    "  -H, --htype N         hardware type of the looked-up address (default 1)\n"
    "  -m, --magic FORM      vendor area of the looked-up request: rfc1048 (default),\n"
    "                        zor or none\n"
    "  -a, --arch ARCH       client architecture (option 93) of the looked-up\n"
    "                        request: a bc= name (efi-x64) or a code (7)\n"
    "  -u, --user-class TEXT user class (option 77) of the looked-up request (iPXE)\n"
    "  -V, --vendor-class TEXT  vendor class (option 60) of the looked-up request\n"
    "                        (PXEClient, HTTPClient)\n"
    "  -g, --relay ADDR      the looked-up request comes through the relay agent at\n"
    "                        ADDR (giaddr)\n"
    "  -C, --circuit-id ID   circuit id the relay agent adds (option 82): text, or\n"
    "                        hex octets after 0x (0x00112233)\n"
    "  -R, --remote-id ID    remote id the relay agent adds, as --circuit-id\n"
    "  -D, --discover        make the looked-up request a DHCPDISCOVER (on a px\n"
    "                        network, with --relay, the proxy's answer)\n"
    "  -j, --json            print the check, or the lookup, as one JSON object\n"
    "  -s, --strict          count warnings as refusals (exit status 1)\n"
    "  -b, --boot-root DIR   look for boot files under DIR, where the boot server's\n"
    "                        file system is\n"
    "  -h, --help            show this text\n"
    "The configuration file defaults to /etc/bootptab.\n";

struct check_options {
    const char *path = "/etc/bootptab";
    bool dump = false;
    const char *lookup = nullptr;
    int htype = 1;
    const std::uint8_t *magic = vm_rfc1048;
    // Options 93, 77 and 60 of the looked-up request, whole; one of each,
    // the last given.
    class_option_set class_option;
    std::vector<std::uint8_t> class_options;
    // The relay agent the looked-up request comes through, and the
    // sub-options of the option 82 it adds.
    in_addr_t relay = 0;
    std::vector<std::uint8_t> relay_info;
    bool discover = false;  // --discover: a DHCPDISCOVER, not a BOOTP request
    bool json = false;
    bool strict = false;
    const char *boot_root = nullptr;
};

// Diagnostics go to standard output unless it carries the dump or JSON.
std::FILE *messages = stdout;
const char *config_name = "";
// probing: every host's reply is built; what that reports is not the
// file's.
enum class phase { loading, probing, dumping, lookup };
phase current_phase = phase::loading;
std::vector<std::string> lookup_reports;
std::vector<std::string> log_lines;

// A report of the load or of the checks after it.
struct finding {
    int line;
    std::string entry, symbol;
    report_kind kind;
    std::string message;
    std::string value;  // the value that is used; "" when the report has none
    // The file of the line: the configuration file or one of its host
    // directories (its index among the database's files).
    std::uint32_t file = 0;
};

std::string file_name_of(const finding &f)
{
    const host_file_table *files = thread_database().table.files;
    if (f.file == 0 || !files || f.file >= files->files.size())
        return config_name;
    return files->files[f.file].path;
}
std::vector<finding> findings;
// The checks after the load gather here and are shown in the order of lines.
std::vector<finding> *gathered = nullptr;
int refused = 0;
int duplicates = 0;
int warnings = 0;
bool print_findings = true;

// Each report begins with its kind (a duplicate is refused as the entry it
// repeats); refusals, duplicates and notes go on as the reader words them,
// and a warning also names its entry and symbol.
std::string human_line(const finding &f)
{
    // Line 0: the report is of the file as a whole.
    std::string line = file_name_of(f);
    if (f.line)
        line.append(":").append(std::to_string(f.line));
    line += ": ";
    line += f.kind == report_kind::duplicate ? "refusal" : report_kind_name(f.kind);
    line += ": ";
    if (f.kind == report_kind::warning && !f.entry.empty()) {
        line += "in entry named \"" + f.entry + "\"";
        if (!f.symbol.empty())
            line += ", symbol \"" + f.symbol + "\"";
        line += ": ";
    }
    return line + f.message;
}

// The entries refused, and those dropped as duplicates, for the summary.
std::vector<std::pair<std::string, int>> refused_entries, duplicate_entries;

void add_finding(finding f)
{
    if (gathered) {
        gathered->push_back(std::move(f));
        return;
    }
    // Every bad symbol of an entry is told; the entry is refused once.
    static std::pair<std::uint32_t, int> refused_entry_line{0, -1};
    const std::pair<std::uint32_t, int> at{f.file, f.line};
    if (f.kind == report_kind::refusal && at != refused_entry_line) {
        refused++;
        refused_entries.emplace_back(f.entry, f.line);
    }
    if (f.kind == report_kind::refusal)
        refused_entry_line = at;
    else if (f.kind == report_kind::duplicate) {
        duplicates++;
        duplicate_entries.emplace_back(f.entry, f.line);
    } else if (f.kind == report_kind::warning)
        warnings++;
    if (print_findings)
        std::fprintf(messages, "%s\n", human_line(f).c_str());
    findings.push_back(std::move(f));
}

// " (\"a\" line 5, \"b\" line 9)" for the summary, or "".
std::string named_entries(const std::vector<std::pair<std::string, int>> &entries)
{
    std::string text;
    for (const auto &[name, line] : entries)
        text.append(text.empty() ? " (" : ", ")
            .append("\"" + name + "\" line " + std::to_string(line));
    return text.empty() ? text : text + ")";
}

[[gnu::format(printf, 4, 5)]] void warn_entry(int line, const host_entry *entry,
                                             const char *symbol, const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    add_finding({line, entry_name(entry), symbol, report_kind::warning, text, "", entry->source});
}

// Every entry the loader stored, in file order, with the line it begins on,
// and the templates that tc= took values from.
struct stored_entry {
    const host_entry *entry;
    int line;
};
std::vector<stored_entry> stored_entries;
std::set<const host_entry *> used_templates;
// The templates each entry took values from, by the line the entry begins on.
std::map<std::pair<std::uint32_t, int>, std::vector<const host_entry *>> templates_of_line;


void on_entry_stored(const host_entry *entry, int line)
{
    if (!entry) {
        // A pass over the file begins anew.
        stored_entries.clear();
        used_templates.clear();
        templates_of_line.clear();
        return;
    }
    stored_entries.push_back({entry, line});
}

void on_template_used(const host_entry *template_entry)
{
    used_templates.insert(template_entry);
    templates_of_line[{thread_database().scan_file, thread_database().scan_entry_line}].push_back(template_entry);
}

int line_of(const host_entry *entry)
{
    for (const stored_entry &s : stored_entries)
        if (s.entry == entry)
            return s.line;
    return 0;
}

// Counts each report by the kind the reader gave it. A warning carries the
// line of its symbol, any other report the line on which its entry starts.
void on_report(int, report_kind kind, const char *text)
{
    if (current_phase == phase::dumping || current_phase == phase::probing)
        return;
    if (current_phase == phase::lookup) {
        lookup_reports.emplace_back(text);
        return;
    }
    reading_position at = reading_now();
    const bool own_line = kind == report_kind::warning || kind == report_kind::hint;
    add_finding({own_line ? at.line : thread_database().scan_entry_line, at.entry, at.symbol,
                 kind, text, at.value, thread_database().scan_file});
    // A missing template: the nearest name of those read before it.
    static constexpr std::string_view missing_template = "can't find tc=\"";
    const std::string_view told(text);
    if (kind != report_kind::warning || told.substr(0, missing_template.size()) != missing_template)
        return;
    std::string_view name = told.substr(missing_template.size());
    name = name.substr(0, name.find('"'));
    const stored_entry *nearest = nullptr;
    std::size_t best = name.size() / 2 + 1;
    for (const stored_entry &s : stored_entries) {
        const std::size_t distance = edit_distance(name, entry_name(s.entry));
        if (distance < best) {
            best = distance;
            nearest = &s;
        }
    }
    if (nearest) {
        char hint[report_buffer_size];
        std::snprintf(hint, sizeof hint, "did you mean tc=\"%s\" (line %d)?",
                      entry_name(nearest->entry), nearest->line);
        add_finding({at.line, at.entry, at.symbol, report_kind::hint, hint, "", thread_database().scan_file});
    }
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

// An id of --circuit-id or --remote-id: hex octets after "0x", else the
// text itself.
int parse_relay_id(const char *text, std::vector<std::uint8_t> *id)
{
    std::string_view value = text;
    if (value.starts_with("0x") || value.starts_with("0X")) {
        value.remove_prefix(2);
        if (value.size() % 2)
            return -1;
        for (std::size_t i = 0; i < value.size(); i += 2) {
            const int high = hex_value(value[i]), low = hex_value(value[i + 1]);
            if (high < 0 || low < 0)
                return -1;
            id->push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
    } else {
        id->assign(value.begin(), value.end());
    }
    return id->size() <= relay_id_capacity ? 0 : -1;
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
        {"arch", required_argument, nullptr, 'a'},
        {"user-class", required_argument, nullptr, 'u'},
        {"vendor-class", required_argument, nullptr, 'V'},
        {"relay", required_argument, nullptr, 'g'},
        {"circuit-id", required_argument, nullptr, 'C'},
        {"remote-id", required_argument, nullptr, 'R'},
        {"discover", no_argument, nullptr, 'D'},
        {"json", no_argument, nullptr, 'j'},
        {"strict", no_argument, nullptr, 's'},
        {"boot-root", required_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    check_options options;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":dl:H:m:a:u:V:g:C:R:Djsb:h", long_options, nullptr)) != -1) {
        switch (c) {
        case 'd':
            options.dump = true;
            break;
        case 'D':
            options.discover = true;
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
        case 'a':
        case 'u':
        case 'V': {
            const class_switch which = c == 'a'   ? class_switch::arch
                                       : c == 'u' ? class_switch::user_class
                                                  : class_switch::vendor_class;
            if (const char *bad = take_class_switch(which, optarg, options.class_option))
                usage_error(bad, optarg);
            break;
        }
        case 'g': {
            in_addr address;
            if (inet_pton(AF_INET, optarg, &address) != 1 || address.s_addr == 0)
                usage_error("bad relay agent address: %s", optarg);
            options.relay = address.s_addr;
            break;
        }
        case 'C':
        case 'R': {
            std::vector<std::uint8_t> id;
            if (parse_relay_id(optarg, &id) < 0)
                usage_error("bad id (text, or hex octets after 0x, at most 255): %s", optarg);
            options.relay_info.push_back(c == 'C' ? relay_circuit_id : relay_remote_id);
            options.relay_info.push_back(static_cast<std::uint8_t>(id.size()));
            options.relay_info.insert(options.relay_info.end(), id.begin(), id.end());
            break;
        }
        case 'j':
            options.json = true;
            break;
        case 's':
            options.strict = true;
            break;
        case 'b':
            options.boot_root = optarg;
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
    if (options.json && options.dump)
        usage_error("%s", "--dump and --json do not go together");
    for (const std::vector<std::uint8_t> &option : options.class_option)
        options.class_options.insert(options.class_options.end(), option.begin(), option.end());
    if (!options.class_options.empty() && (!options.lookup || options.magic != vm_rfc1048))
        usage_error("%s", "--arch, --user-class and --vendor-class go with --lookup and the "
                          "rfc1048 vendor area");
    if (options.relay && !options.lookup)
        usage_error("%s", "--relay goes with --lookup");
    if (!options.relay_info.empty() &&
        (!options.lookup || !options.relay || options.magic != vm_rfc1048))
        usage_error("%s", "--circuit-id and --remote-id go with --lookup, --relay and the "
                          "rfc1048 vendor area");
    if (options.discover && (!options.lookup || options.magic != vm_rfc1048))
        usage_error("%s", "--discover goes with --lookup and the rfc1048 vendor area");
    if (options.discover) {
        // A DHCPDISCOVER, as PXE firmware sends it.
        const std::uint8_t discover[] = {tag_message_type, 1, DHCPDISCOVER};
        options.class_options.insert(options.class_options.begin(), std::begin(discover),
                                     std::end(discover));
    }
    return options;
}

struct lookup_request {
    bool by_ip = false;
    in_addr_t ciaddr = 0;
    std::uint8_t chaddr[16] = {};
    int hlen = 0;
    in_addr_t giaddr = 0;  // through the relay agent at this address, from its port
    std::vector<std::uint8_t> relay_info;  // the sub-options of its option 82
};

lookup_request parse_client(const check_options &options)
{
    lookup_request client;
    client.giaddr = options.relay;
    client.relay_info = options.relay_info;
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

// Every platform call of request serving is replaced, so nothing leaves this
// process; the server's own name, address and ports are this host's.
void prepare_serving()
{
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
}

// Builds the client's request and serves it as the daemon would; true when
// a reply was sent, decoded into reply. With entry, *entry is the entry the
// daemon's own client finder chose, for display.
bool serve_client(const lookup_request &client, int htype, const std::uint8_t *magic,
                  decoded_reply *reply, const host_entry **entry = nullptr,
                  const std::vector<std::uint8_t> &class_options = {})
{
    alignas(8) static std::uint8_t request_buffer[request_buffer_size];
    std::memset(request_buffer, 0, request_buffer_size);
    std::size_t request_length = bootp_msg_size;
    auto *message = reinterpret_cast<bootp_msg *>(request_buffer);
    message->op = BOOTREQUEST;
    message->htype = static_cast<std::uint8_t>(htype);
    message->hlen = static_cast<std::uint8_t>(client.hlen);
    message->xid = htonl(0x636b6c70);
    message->ciaddr = client.ciaddr;
    message->giaddr = client.giaddr;
    std::memcpy(message->chaddr, client.chaddr, sizeof message->chaddr);
    if (magic) {
        std::memcpy(message->vend, magic, 4);
        if (magic == vm_rfc1048) {
            // At most 72 octets of options, one of each: the request grows
            // past 300 octets, within the buffer and beyond the vend field.
            std::uint8_t *options = request_buffer + vend_offset + magic_size;
            const std::size_t room = request_buffer_size - vend_offset - magic_size - 1;
            std::vector<std::uint8_t> area = class_options;
            // The relay agent's option last, in pieces of 255 octets at most.
            const std::vector<std::uint8_t> &info = client.relay_info;
            for (std::size_t at = 0; at < info.size(); at += 255) {
                const std::size_t n = std::min<std::size_t>(info.size() - at, 255);
                area.push_back(tag_relay_info);
                area.push_back(static_cast<std::uint8_t>(n));
                area.insert(area.end(), info.begin() + static_cast<long>(at),
                            info.begin() + static_cast<long>(at + n));
            }
            const std::size_t length = std::min(area.size(), room);
            if (length)
                std::memcpy(options, area.data(), length);
            options[length] = 255;
            request_length = std::max(bootp_msg_size, vend_offset + magic_size + 1 + length);
        }
    }
    captured.sent = false;
    sockaddr_in sender{};
    if (client.giaddr) {
        sender.sin_family = AF_INET;
        sender.sin_port = htons(server_port);
        sender.sin_addr.s_addr = client.giaddr;
    }
    checked_request request;
    if (make_request(request_buffer, request_length, sender, 0, &request) < 0)
        return false;
    if (entry) {
        // The finder's lines are written again when the request is served.
        client_identity found;
        char asked[class_host_name_size];
        const identified how = identify(request, &found, asked);
        *entry = how == identified::found   ? found.entry
                 : how == identified::proxy ? proxy_entry_for(request, found.entry)
                                            : nullptr;
        log_lines.clear();
        lookup_reports.clear();
    }
    serve_request(request);
    return captured.sent && decode_reply(captured.data.data(), captured.length, reply) == 0;
}

int run_lookup(const check_options &options)
{
    lookup_request client = parse_client(options);
    prepare_serving();
    current_phase = phase::lookup;
    log_lines.clear();

    const host_entry *entry = nullptr;
    decoded_reply reply{};
    bool decoded = serve_client(client, options.htype, options.magic, &reply, &entry,
                                options.class_options);
    std::string entry_name = entry && entry->host_name ? entry->host_name->text : "";
    std::string destination = inet_ntoa(captured.to.sin_addr);
    unsigned port = ntohs(captured.to.sin_port);

    if (options.json) {
        std::string members = "\"entry\":" + (entry ? json_string(entry_name) : "null");
        if (entry)
            members += ",\"file\":" + json_string(entry_file(entry)) +
                       ",\"line\":" + std::to_string(entry->line);
        members += ",\"log\":[";
        for (std::size_t i = 0; i < log_lines.size(); i++)
            members.append(i ? "," : "").append(json_string(log_lines[i]));
        members += "],\"reports\":[";
        for (std::size_t i = 0; i < lookup_reports.size(); i++)
            members.append(i ? "," : "").append(json_string(lookup_reports[i]));
        members += "]";
        if (decoded) {
            members += ",\"to\":" + json_string(destination) + ",\"port\":" + std::to_string(port);
            std::printf("%s\n", format_reply_json(reply, members).c_str());
        } else {
            std::printf("{%s,\"reply\":null}\n", members.c_str());
        }
    } else {
        std::printf("lookup  %s\n", options.lookup);
        if (client.giaddr) {
            in_addr relay{client.giaddr};
            std::printf("relay   %s%s%s\n", inet_ntoa(relay), client.relay_info.empty() ? "" : ", ",
                        client.relay_info.empty()
                            ? ""
                            : port_text(read_relay_port(client.relay_info.data(),
                                                        client.relay_info.size())));
        }
        std::printf("entry   %s\n", entry ? entry_name.c_str() : "(none)");
        if (entry)
            std::printf("from    %s:%u\n", entry_file(entry), entry->line);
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

// --- Checks of the loaded database ----------------------------------------

bool on_net_entries(const host_entry *entry)
{
    for (const net_node *node = thread_database().table.net_entries; node; node = node->next)
        if (node->entry == entry)
            return true;
    return false;
}

std::size_t hw_length(const host_entry *entry)
{
    const hw_info_row *row = hw_info_for(entry->hw_type);
    return row ? row->addr_len : 0;
}

bool has_hw(const host_entry *entry)
{
    return has(entry, F_hw_type) && has(entry, F_hw_addr) && hw_length(entry) > 0;
}

// A later entry of the same name is the one that tc= and the dump's readers
// find from there on.
void check_names()
{
    std::map<std::string, int> first_line;
    for (const stored_entry &s : stored_entries) {
        auto [at, fresh] = first_line.emplace(entry_name(s.entry), s.line);
        if (!fresh)
            warn_entry(s.line, s.entry, "",
                       "the name is also that of the entry on line %d; tc= from here on "
                       "finds this one",
                       at->second);
    }
}

// Templates by custom have a name with a dot first and neither a hardware
// nor an IP address, so no request ever finds them.
void check_templates()
{
    for (const stored_entry &s : stored_entries) {
        const host_entry *e = s.entry;
        if (entry_name(e)[0] == '.' && !is_subnet_entry(e) && !has(e, F_hw_addr) &&
            !has(e, F_ip_addr) && !used_templates.count(e))
            warn_entry(s.line, e, "", "template never used by tc=");
    }
}

// Of two entries with one hardware address (on different subnets), the
// hardware lookup always finds the later.
void check_shadowed_hardware()
{
    for (const stored_entry &s : stored_entries) {
        if (!has_hw(s.entry))
            continue;
        const host_entry *found = find_by_hw(s.entry->hw_type, s.entry->hw_addr);
        if (found && found != s.entry)
            warn_entry(s.line, s.entry, "ha",
                       "hardware address %s is also on \"%s\" (line %d), which every request "
                       "from it finds",
                       hw_addr_text(s.entry->hw_addr, static_cast<int>(hw_length(s.entry))),
                       entry_name(found), line_of(found));
    }
}

// px marks a network by its subnet entry; a proxy network's PXE clients
// need a boot file from its entry or their own, and get no address.
void check_proxy_networks()
{
    for (const stored_entry &s : stored_entries) {
        const host_entry *e = s.entry;
        const bool plain_template = entry_name(e)[0] == '.' && !is_subnet_entry(e);
        if (has(e, F_proxy) && !on_net_entries(e) && !plain_template)
            warn_entry(s.line, e, "px",
                       "px marks a network on a subnet entry (..net with ip= and sm=) alone; "
                       "here it has no effect");
        if (has(e, F_proxy) && on_net_entries(e) && !has(e, F_boot_rules) && !has(e, F_bootfile))
            warn_entry(s.line, e, "px",
                       "a proxy network without bc= or bf=: only clients with entries of their "
                       "own get a boot file");
        if (!on_net_entries(e) && has(e, F_ip_addr) && e->ip_addr != 0) {
            const host_entry *net = find_net_entry(e->ip_addr);
            if (net && has(net, F_proxy))
                warn_entry(s.line, e, "ip",
                           "ip= is never given: %s is on the proxy network of \"%s\" (px), "
                           "whose addresses another server gives",
                           address_text(e->ip_addr), entry_name(net));
        }
    }
}

// An entry is bound to its port only when it has an address; a template,
// by custom named with a dot first, lends its ids to its hosts.
void check_unbound_ports()
{
    for (const stored_entry &s : stored_entries) {
        const host_entry *e = s.entry;
        if (has(e, port_flags) && !has(e, F_ip_addr) && entry_name(e)[0] != '.')
            warn_entry(s.line, e, has(e, F_circuit_id) ? "ci" : "ri",
                       "no ip=: the entry is bound to no port");
    }
}

void check_subnet_masks()
{
    for (const stored_entry &s : stored_entries)
        if (on_net_entries(s.entry) && !has(s.entry, F_subnet_mask))
            warn_entry(s.line, s.entry, "sm", "no sm=: the subnet entry contains every address");
}

// The request by which a client reaches the entry, if one does.
bool client_of(const host_entry *e, lookup_request *client, int *htype)
{
    if (has_hw(e) && find_by_hw(e->hw_type, e->hw_addr) == e) {
        *htype = e->hw_type;
        client->hlen = static_cast<int>(hw_length(e));
        std::memcpy(client->chaddr, e->hw_addr, static_cast<std::size_t>(client->hlen));
        return true;
    }
    if (!has(e, F_ip_addr) || e->ip_addr == 0)
        return false;
    const host_entry *by_ip = find_by_ip(e->ip_addr);
    if (by_ip != e && (by_ip || find_net_entry(e->ip_addr) != e))
        return false;
    client->by_ip = true;
    client->ciaddr = e->ip_addr;
    *htype = 1;
    return true;
}

const char *boot_root = nullptr;

// Where the daemon's path for a file lies under the boot root, when there is one.
std::string under_boot_root(const std::string &path)
{
    if (!boot_root || path.empty())
        return path;
    return std::string(boot_root) + (path[0] == '/' ? "" : "/") + path;
}

// Where an entry's bs=auto may come from: ", as tc=\".t\" (line 3) gives"
// for the nearest template (through tc= in turn) that has it, or "".
std::string boot_size_source(std::uint32_t file, int line, int depth = 0)
{
    auto found = templates_of_line.find({file, line});
    if (found == templates_of_line.end() || depth > 8)
        return "";
    for (const host_entry *t : found->second) {
        const int at = line_of(t);
        if (has(t, F_boot_size) && has(t, F_boot_size_auto))
            return std::string(", as tc=\"") + entry_name(t) + "\" (line " +
                   std::to_string(at) + ") gives";
        if (std::string deeper = boot_size_source(t->source, at, depth + 1); !deeper.empty())
            return deeper;
    }
    return "";
}

void check_boot_size(const stored_entry &s, const decoded_reply &reply)
{
    if (!has(s.entry, F_boot_size) || !has(s.entry, F_boot_size_auto))
        return;
    const std::string source = boot_size_source(s.entry->source, s.line);
    std::int32_t octets = 0;
    // The server sizes the file by the path it sends; under a boot root the
    // same path is looked for below it.
    const std::string path = under_boot_root(reply.file);
    if (!reply.file[0])
        warn_entry(s.line, s.entry, "bs", "bs=auto%s without a boot file: size 0 is sent",
                   source.c_str());
    else if (boot_file_octets(path.c_str(), &octets) < 0)
        warn_entry(s.line, s.entry, "bs",
                   "bs=auto%s: boot file \"%s\" is missing or not readable by others: size 0 "
                   "is sent",
                   source.c_str(), reply.file);
}

// An option the encoder would write for the entry given room enough.
struct wanted_option {
    std::uint8_t tag;
    int size;       // octets, tag and length included
    int addresses;  // for an address list, how many; else 0
};

const host_field *field_of_tag(std::uint8_t tag)
{
    for (const host_field &row : host_fields)
        if (row.tag == tag)
            return &row;
    return nullptr;
}

std::string option_label(std::uint8_t tag)
{
    if (tag == tag_end)
        return "(end)";
    const host_field *row = field_of_tag(tag);
    return row ? row->symbol : std::string("T").append(std::to_string(tag));
}

// What the entry's RFC 1048 area would hold without the 64-octet limit: the
// daemon's own encoder run over a large area, with every gateway the entry
// lists.
std::vector<wanted_option> wanted_options(const host_entry *e)
{
    std::vector<wanted_option> wanted;
    auto list_size = [](const in_addr_list *list) {
        return list ? static_cast<int>(list->addrcount) : 0;
    };
    // The gateways are wanted whole, however many one option can hold.
    const int gateways = has(e, F_gateway) ? list_size(e->values->gateway) : 0;
    std::uint8_t area[4096];
    write_rfc1048_area(area, sizeof area, e, 0);
    for_each_option({area + magic_size, sizeof area - magic_size},
                    [&](std::uint8_t tag, std::span<const std::uint8_t> value) {
                        int size = 2 + static_cast<int>(value.size());
                        if (tag == tag_gateway) {
                            wanted.push_back({tag, 2 + 4 * gateways, gateways});
                            return;
                        }
                        const host_field *row = field_of_tag(tag);
                        bool list = row && row->kind == field_kind::address_list;
                        wanted.push_back({tag, size, list ? (size - 2) / 4 : 0});
                    });
    wanted.push_back({tag_end, 1, 0});
    return wanted;
}

void check_vendor_area(const stored_entry &s, const decoded_reply &reply)
{
    if (reply.form != vendor_form::rfc1048)
        return;
    int used = 4;
    for (std::size_t i = 0; i < reply.option_count; i++)
        used = std::max(used, static_cast<int>(reply.options[i].offset) + reply.options[i].length);
    if (reply.end_seen)
        used++;
    for (const wanted_option &w : wanted_options(s.entry)) {
        const std::string label = option_label(w.tag);
        if (w.tag == tag_end) {
            if (!reply.end_seen)
                warn_entry(s.line, s.entry, label.c_str(),
                           "no room (needs 1 octet; %d of %zu used)", used, vend_size);
            continue;
        }
        const decoded_option *held = nullptr;
        for (std::size_t i = 0; i < reply.option_count && !held; i++)
            if (reply.options[i].tag == w.tag)
                held = &reply.options[i];
        if (!held)
            warn_entry(s.line, s.entry, label.c_str(), "no room (needs %d octets; %d of %zu used)",
                       w.size, used, vend_size);
        else if (w.addresses && held->length / 4 < w.addresses)
            warn_entry(s.line, s.entry, label.c_str(),
                       "list cut to %d of %d addresses (needs %d octets; %d of %zu used)",
                       held->length / 4, w.addresses, w.size, used, vend_size);
    }
}

// Under a boot root, each file a bc= rule names is looked for where the
// daemon's path for it (td= and hd= before it) leads; a block that hosts
// share through tc= is looked at once for each such path.
void check_rule_files()
{
    if (!boot_root)
        return;
    std::set<std::pair<const shared_bindata *, std::string>> seen;
    for (const stored_entry &s : stored_entries) {
        const host_entry *e = s.entry;
        if (!has(e, F_boot_rules))
            continue;
        std::string directories;
        if (has(e, F_tftpdir) && e->values->tftpdir)
            directories.append(e->values->tftpdir->text).append("/");
        if (has(e, F_homedir) && e->values->homedir)
            directories.append(e->values->homedir->text).append("/");
        if (!seen.insert({e->values->boot_rules, directories}).second)
            continue;
        std::size_t offset = 0;
        boot_rule rule;
        while (next_boot_rule(e->values->boot_rules, &offset, &rule)) {
            if (is_boot_url(rule.file))
                continue;
            std::string path = directories + std::string(rule.file);
            const std::string under = under_boot_root(path);
            std::int32_t octets;
            if (boot_file_octets(under.c_str(), &octets) < 0)
                warn_entry(s.line, e, "bc",
                           "rule \"%.*s\": boot file \"%s\" is missing or not readable by "
                           "others",
                           static_cast<int>(rule.selector.size()), rule.selector.data(),
                           path.c_str());
        }
    }
}

// Serves a request from every host that a client can reach, as the daemon
// would, and looks at the boot size and the vendor area of its reply.
void check_replies()
{
    prepare_serving();
    current_phase = phase::probing;
    for (const stored_entry &s : stored_entries) {
        lookup_request client;
        int htype = 1;
        if (!client_of(s.entry, &client, &htype))
            continue;
        decoded_reply reply{};
        log_lines.clear();
        if (!serve_client(client, htype, vm_rfc1048, &reply))
            continue;
        check_boot_size(s, reply);
        check_vendor_area(s, reply);
    }
    log_lines.clear();
    current_phase = phase::loading;
}

void check_database()
{
    std::vector<finding> found;
    gathered = &found;
    check_names();
    check_templates();
    check_shadowed_hardware();
    check_proxy_networks();
    check_unbound_ports();
    check_subnet_masks();
    check_replies();
    check_rule_files();
    gathered = nullptr;
    std::stable_sort(found.begin(), found.end(),
                     [](const finding &a, const finding &b) {
                         return std::pair(a.file, a.line) < std::pair(b.file, b.line);
                     });
    for (finding &f : found)
        add_finding(std::move(f));
}

std::string json_or_null(const std::string &text)
{
    return text.empty() ? "null" : json_string(text);
}

void print_json(int status)
{
    std::string out = "{\"file\":" + json_string(config_name) + ",\"reports\":[";
    for (std::size_t i = 0; i < findings.size(); i++) {
        const finding &f = findings[i];
        out += i ? "," : "";
        out += "{\"file\":" + json_string(file_name_of(f)) + ",\"line\":" + std::to_string(f.line) +
               ",\"entry\":" + json_or_null(f.entry) + ",\"symbol\":" + json_or_null(f.symbol) +
               ",\"kind\":" + json_string(report_kind_name(f.kind)) +
               ",\"message\":" + json_string(f.message) + ",\"value\":" + json_or_null(f.value) +
               "}";
    }
    out += "],\"summary\":{\"entries\":" + std::to_string(thread_database().table.entries_read) +
           ",\"hosts\":" + std::to_string(thread_database().table.hosts_read) + ",\"refused\":" + std::to_string(refused) +
           ",\"duplicates\":" + std::to_string(duplicates) +
           ",\"warnings\":" + std::to_string(warnings) + "},\"status\":" + std::to_string(status) +
           "}";
    std::printf("%s\n", out.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    check_options options = parse_command_line(argc, argv);
    const bool json_check = options.json && !options.lookup;
    if (options.dump || options.json)
        messages = stderr;
    print_findings = !json_check;

    progname = "corvane-check";
    debug_level = 0;
    log_report_stderr(0);
    report_hook = on_report;
    reader_warnings = true;
    entry_stored_hook = on_entry_stored;
    template_used_hook = on_template_used;
    config_name = options.path;
    bootptab_path = options.path;
    read_host_directories = true;
    boot_root = options.boot_root;

    // The loader would only report this; the checker has nothing to check.
    std::FILE *probe = std::fopen(options.path, "r");
    if (!probe) {
        const int error = errno;
        std::fprintf(stderr, "corvane-check: %s: %s\n", options.path, std::strerror(error));
        if (error == EACCES)
            std::fprintf(stderr, "corvane-check: %s: %s\n", options.path, service_unreadable_fix);
        return exit_usage;
    }
    // Root reads any file; the service's own user only one readable by others.
    struct stat file_status;
    const bool unreadable =
        fstat(fileno(probe), &file_status) == 0 && !(file_status.st_mode & S_IROTH);
    std::fclose(probe);

    if (unreadable) {
        char text[256];
        std::snprintf(text, sizeof text, "not readable by others (mode %04o): %s",
                      static_cast<unsigned>(file_status.st_mode & 07777), service_unreadable_fix);
        finding f{0, "", "", report_kind::refusal, text, ""};
        if (print_findings)
            std::fprintf(messages, "%s\n", human_line(f).c_str());
        findings.push_back(std::move(f));
    }
    capture_time_offset();
    make_indexes();
    reload_database(1);
    check_database();

    int status = refused || duplicates || unreadable    ? exit_refused
                 : warnings && options.strict           ? exit_refused
                 : warnings                             ? exit_warned
                                                        : exit_clean;
    if (json_check)
        print_json(status);
    else
        std::fprintf(messages, "%s: %d entries, %d hosts, %d refused%s, %d duplicates%s, %d warnings\n",
                     config_name, thread_database().table.entries_read,
                     thread_database().table.hosts_read, refused,
                     named_entries(refused_entries).c_str(), duplicates,
                     named_entries(duplicate_entries).c_str(), warnings);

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
