// corvane-query: sends one BOOTREQUEST and prints the reply decoded; with
// --dhcp, a DHCPDISCOVER and then a DHCPREQUEST for what was offered.

#include "decode.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds a BOOTP request from the command line, sends it over UDP, and decodes and prints the
// answer. parse_command_line fills one query_options, and its checks matter later because
// build_request writes the packet without bounds checks of its own. exchange sends the packet and
// repeats it while wait_for_reply finds no matching answer, and print_reply decodes what came. For
// DHCP, main takes the address and server identifier from the decoded offer and runs a second
// exchange on the same socket with the same transaction ID. Usage mistakes exit with 2, network
// failures and unsuitable answers with 1.
constexpr std::size_t min_request_length = 300;
constexpr std::size_t max_request_length = 1536;  // the server's receive buffer
// main's reply buffer has this size and wait_for_reply hands the same constant to recvfrom, so the
// two must stay equal. A longer datagram is cut to fit.
constexpr std::size_t receive_buffer_size = 2048;
constexpr int exit_reply = 0;
constexpr int exit_no_reply = 1;
constexpr int exit_usage = 2;

const char usage_text[] =
    "usage: corvane-query [options] [server]\n"
    "  -a, --hwaddr ADDR     client hardware address (08:00:20:01:59:C3, 08.00.20.01.59.C3\n"
    "                        or 0800200159C3)\n"
    "  -H, --htype N         hardware type (default 1, Ethernet)\n"
    "      --hlen N          hardware address length sent (default: octets given)\n"
    "  -c, --ciaddr ADDR     client IP address (the server looks the client up by it)\n"
    "  -g, --giaddr ADDR     relay agent address; sent from port 67 when it is one of\n"
    "                        this host's addresses, otherwise from port 68\n"
    "  -s, --sname NAME      server host name the request is meant for\n"
    "  -f, --file NAME       boot file name\n"
    "  -m, --magic FORM      vendor area: rfc1048 (default), zor or none\n"
    "  -l, --length N        request length in octets, 300 to 1536 (default 300)\n"
    "  -x, --xid N           transaction ID (default random)\n"
    "  -t, --timeout SECS    time to wait for each answer (default 2)\n"
    "  -r, --retries N       requests sent again after a timeout (default 2)\n"
    "  -p, --port N          server port (default bootps, 67)\n"
    "  -i, --interface NAME  send and receive on this interface only\n"
    "  -j, --json            print the reply as one JSON object\n"
    "  -D, --dhcp            send a DHCPDISCOVER, then a DHCPREQUEST for the address\n"
    "                        offered, and print both replies (broadcast flag set)\n"
    "  -b, --broadcast       set the broadcast flag: ask for replies by broadcast\n"
    "  -A, --arch ARCH       client architecture (option 93): a bc= name (efi-x64)\n"
    "                        or a code (7)\n"
    "  -u, --user-class TEXT user class (option 77), as iPXE sends it (iPXE)\n"
    "  -V, --vendor-class TEXT  vendor class (option 60), as firmware sends it\n"
    "                        (PXEClient:Arch:00007, HTTPClient)\n"
    "  -h, --help            show this text\n"
    "The server defaults to the broadcast address 255.255.255.255.\n";

enum class magic_choice { rfc1048, zor, none };

// The three addresses are kept in network byte order and copied into the packet as they are; xid
// and port are in host order and are converted on use. A zero ciaddr or giaddr means not given.
struct query_options {
    // Zeroed, so the octets after a short hardware address go out as zeros.
    std::uint8_t chaddr[reply_chaddr_size] = {};
    int chaddr_length = -1;  // -1: not given
    int htype = 1;
    int hlen = -1;  // -1: the number of octets given
    in_addr_t ciaddr = 0;
    in_addr_t giaddr = 0;
    std::string sname;
    std::string file;
    magic_choice magic = magic_choice::rfc1048;
    std::size_t length = min_request_length;
    std::uint32_t xid = 0;
    // A flag of its own is needed because 0 is a valid transaction ID.
    bool xid_given = false;
    double timeout = 2.0;
    int retries = 2;
    int port = -1;  // -1: from the services database
    std::string interface;
    bool json = false;
    bool dhcp = false;
    bool broadcast = false;
    // Options 93, 77 and 60, whole; one of each, the last given.
    class_option_set class_option;
    in_addr_t server = INADDR_BROADCAST;
};

// The options of one DHCP message the tool sends.
struct dhcp_turn {
    std::uint8_t type = 0;  // 0: a plain BOOTP request
    in_addr_t requested = 0;  // option 50 when not 0
    in_addr_t server_id = 0;  // option 54 when not 0
};

constexpr std::uint8_t dhcp_discover = 1;
constexpr std::uint8_t dhcp_offer = 2;
constexpr std::uint8_t dhcp_request = 3;
constexpr std::uint8_t dhcp_ack = 5;
constexpr std::uint16_t broadcast_flag = 0x8000;
// What a DHCP client usually asks for: mask, routers, name servers, host
// name, domain name, root path.
constexpr std::uint8_t asked_options[] = {1, 3, 6, 12, 15, 17};
// The most the DHCP options of a request take: type, requested address,
// server identifier and the parameter list.
constexpr std::size_t dhcp_options_room = 3 + 6 + 6 + 2 + sizeof asked_options;

// format must hold one %s, which takes value. Callers with a fixed message pass "%s" and the
// message as the value.
[[noreturn]] void usage_error(const char *format, const char *value)
{
    std::fputs("corvane-query: ", stderr);
    std::fprintf(stderr, format, value);
    std::fputs("\nTry 'corvane-query --help' for more information.\n", stderr);
    std::exit(exit_usage);
}

// Reads errno, so it must be called straight after the call that failed.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "corvane-query: %s: %s\n", what, std::strerror(errno));
    std::exit(exit_no_reply);
}

// A whole number in [low, high], decimal or with a leading 0x; -1 when the
// text is not one.
long long parse_number(const char *text, long long low, long long high)
{
    // strtoull accepts a minus sign and wraps the result round to a large positive number, so
    // signs are refused first.
    if (!text || !*text || *text == '-' || *text == '+')
        return -1;
    // Overflow shows up in errno, and strtoull leaves errno alone on success, so an old value must
    // be cleared.
    errno = 0;
    char *end;
    // Base 0 lets the prefix choose: "0x10" is 16, "16" is 16, and a leading 0 means octal, so
    // "010" is 8.
    unsigned long long value = std::strtoull(text, &end, 0);
    // Text left over after the number, as in "12x", is refused. The callers' lower bounds are not
    // negative, so -1 cannot be mistaken for a valid result.
    if (errno || *end || value < static_cast<unsigned long long>(low) ||
        value > static_cast<unsigned long long>(high))
        return -1;
    return static_cast<long long>(value);
}

// Takes dotted IPv4 text and no host names. The result is in network byte order, and what is a
// format for usage_error.
in_addr_t parse_address(const char *text, const char *what)
{
    in_addr address;
    if (inet_pton(AF_INET, text, &address) != 1)
        usage_error(what, text);
    return address.s_addr;
}

// Collects the switches first and checks how they fit together after the loop, so their order on
// the command line does not matter. The returned options are complete: no -1 is left in the two
// lengths, and length has room for the options to be written.
query_options parse_command_line(int argc, char **argv)
{
    // Above the range of a character, so it cannot clash with a short option letter.
    enum { opt_hlen = 1000 };
    static const option long_options[] = {
        {"hwaddr", required_argument, nullptr, 'a'},
        {"htype", required_argument, nullptr, 'H'},
        {"hlen", required_argument, nullptr, opt_hlen},
        {"ciaddr", required_argument, nullptr, 'c'},
        {"giaddr", required_argument, nullptr, 'g'},
        {"sname", required_argument, nullptr, 's'},
        {"file", required_argument, nullptr, 'f'},
        {"magic", required_argument, nullptr, 'm'},
        {"length", required_argument, nullptr, 'l'},
        {"xid", required_argument, nullptr, 'x'},
        {"timeout", required_argument, nullptr, 't'},
        {"retries", required_argument, nullptr, 'r'},
        {"port", required_argument, nullptr, 'p'},
        {"interface", required_argument, nullptr, 'i'},
        {"json", no_argument, nullptr, 'j'},
        {"dhcp", no_argument, nullptr, 'D'},
        {"broadcast", no_argument, nullptr, 'b'},
        {"arch", required_argument, nullptr, 'A'},
        {"user-class", required_argument, nullptr, 'u'},
        {"vendor-class", required_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    query_options options;
    // Stops getopt from printing its own messages. The colon at the start of the option string
    // makes a missing value return ':' and not '?', so the two mistakes get different texts.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":a:H:c:g:s:f:m:l:x:t:r:p:i:jDbA:u:V:h", long_options, nullptr)) !=
           -1) {
        long long n;
        switch (c) {
        case 'a':
            options.chaddr_length = parse_hw_address(optarg, options.chaddr, reply_chaddr_size);
            if (options.chaddr_length < 0)
                usage_error("bad hardware address: %s", optarg);
            break;
        case 'H':
            if ((n = parse_number(optarg, 0, 255)) < 0)
                usage_error("bad hardware type (0 to 255): %s", optarg);
            options.htype = static_cast<int>(n);
            break;
        case opt_hlen:
            // Not compared with the address given: "--hlen 16" with a six-octet address sends 16
            // in the header, and the remaining octets are zeros.
            if ((n = parse_number(optarg, 0, 255)) < 0)
                usage_error("bad hardware address length (0 to 255): %s", optarg);
            options.hlen = static_cast<int>(n);
            break;
        case 'c':
            options.ciaddr = parse_address(optarg, "bad client address: %s");
            break;
        case 'g':
            options.giaddr = parse_address(optarg, "bad relay agent address: %s");
            break;
        case 's':
            // The >= keeps one octet of the field for a NUL. build_request copies the name without
            // a terminator and relies on the zeroed packet to supply it.
            if (std::strlen(optarg) >= reply_sname_size)
                usage_error("server name longer than 63 characters: %s", optarg);
            options.sname = optarg;
            break;
        case 'f':
            if (std::strlen(optarg) >= reply_file_size)
                usage_error("boot file name longer than 127 characters: %s", optarg);
            options.file = optarg;
            break;
        case 'm':
            if (std::strcmp(optarg, "rfc1048") == 0)
                options.magic = magic_choice::rfc1048;
            else if (std::strcmp(optarg, "zor") == 0)
                options.magic = magic_choice::zor;
            else if (std::strcmp(optarg, "none") == 0)
                options.magic = magic_choice::none;
            else
                usage_error("bad vendor magic (rfc1048, zor or none): %s", optarg);
            break;
        case 'l':
            if ((n = parse_number(optarg, min_request_length, max_request_length)) < 0)
                usage_error("bad request length (300 to 1536): %s", optarg);
            options.length = static_cast<std::size_t>(n);
            break;
        case 'x':
            if ((n = parse_number(optarg, 0, 0xffffffffLL)) < 0)
                usage_error("bad transaction ID: %s", optarg);
            options.xid = static_cast<std::uint32_t>(n);
            options.xid_given = true;
            break;
        case 't': {
            char *end;
            errno = 0;
            double seconds = std::strtod(optarg, &end);
            // Written as !(seconds > 0) so that NaN is refused too, since comparisons with NaN are
            // false. The upper limit also keeps the milliseconds given to poll well inside an int:
            // 3600 seconds is 3600000.
            if (errno || *end || end == optarg || !(seconds > 0) || seconds > 3600)
                usage_error("bad timeout (seconds, above 0 and at most 3600): %s", optarg);
            options.timeout = seconds;
            break;
        }
        case 'r':
            if ((n = parse_number(optarg, 0, 100)) < 0)
                usage_error("bad retry count (0 to 100): %s", optarg);
            options.retries = static_cast<int>(n);
            break;
        case 'p':
            if ((n = parse_number(optarg, 1, 65535)) < 0)
                usage_error("bad port: %s", optarg);
            options.port = static_cast<int>(n);
            break;
        case 'i':
            // IFNAMSIZ counts the terminating NUL, so a name may have at most 15 characters on
            // Linux.
            if (std::strlen(optarg) >= IFNAMSIZ || !*optarg)
                usage_error("bad interface name: %s", optarg);
            options.interface = optarg;
            break;
        case 'j':
            options.json = true;
            break;
        case 'D':
            options.dhcp = true;
            options.broadcast = true;
            break;
        case 'b':
            options.broadcast = true;
            break;
        case 'A':
        case 'u':
        case 'V': {
            const class_switch which = c == 'A'   ? class_switch::arch
                                       : c == 'u' ? class_switch::user_class
                                                  : class_switch::vendor_class;
            // A null result means the value was stored. Otherwise the result is the format for the
            // message, so it has to follow the rule of usage_error.
            if (const char *bad = take_class_switch(which, optarg, options.class_option))
                usage_error(bad, optarg);
            break;
        }
        case 'h':
            std::fputs(usage_text, stdout);
            std::exit(exit_reply);
        case ':':
            usage_error("option needs a value: %s", argv[optind - 1]);
        default:
            usage_error("unknown option: %s", argv[optind - 1]);
        }
    }
    // One server address is allowed; taking it moves optind on, so the next test sees a second
    // word as an extra.
    if (optind < argc)
        options.server = parse_address(argv[optind++], "bad server address: %s");
    if (optind < argc)
        usage_error("unexpected argument: %s", argv[optind]);
    // This must come before the next step, which turns the -1 for "not given" into 0 and so loses
    // the difference.
    if (options.chaddr_length < 0 && options.ciaddr == 0)
        usage_error("%s", "give a hardware address (--hwaddr) or a client address (--ciaddr)");
    if (options.chaddr_length < 0)
        options.chaddr_length = 0;
    // Needs the final chaddr_length: with just --ciaddr it is 0 by now, and the header says 0 as
    // well.
    if (options.hlen < 0)
        options.hlen = options.chaddr_length;
    // The DHCP and class options are written after the rfc1048 magic and not in the other two
    // forms, so a different choice would drop them silently.
    if (options.dhcp && options.magic != magic_choice::rfc1048)
        usage_error("%s", "--dhcp needs the rfc1048 magic");
    std::size_t class_length = 0;
    for (const std::vector<std::uint8_t> &option : options.class_option)
        class_length += option.size();
    if (class_length && options.magic != magic_choice::rfc1048)
        usage_error("%s", "--arch, --user-class and --vendor-class need the rfc1048 magic");
    // The request grows past 300 octets where the class options need it.
    options.length = std::max(options.length, reply_fixed_size + 4 + dhcp_options_room +
                                                  class_length + 1);
    return options;
}

// Returns the port in host order. s_port is an int that holds a 16-bit value in network order, so
// it is narrowed before ntohs. The fallback serves hosts whose services database lacks the name.
std::uint16_t service_port(const char *name, std::uint16_t fallback)
{
    servent *service = getservbyname(name, "udp");
    return service ? ntohs(static_cast<std::uint16_t>(service->s_port)) : fallback;
}

bool is_local_address(in_addr_t address)
{
    ifaddrs *list;
    if (getifaddrs(&list) < 0)
        fail("getifaddrs");
    bool found = false;
    // An interface may have no address at all, so ifa_addr is tested for null before its family is
    // read.
    for (ifaddrs *i = list; i && !found; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == address)
            found = true;
    freeifaddrs(list);
    return found;
}

// Fills options.length octets of message, which must have that much room. Fields not written here,
// such as the hop count, the seconds and the server's own addresses, stay zero from the memset.
void build_request(const query_options &options, const dhcp_turn &turn, std::uint8_t *message)
{
    std::memset(message, 0, options.length);
    message[0] = 1;  // BOOTREQUEST
    message[1] = static_cast<std::uint8_t>(options.htype);
    message[2] = static_cast<std::uint8_t>(options.hlen);
    // Sent in network order; wait_for_reply turns the answer's copy back before comparing.
    std::uint32_t xid = htonl(options.xid);
    std::memcpy(message + 4, &xid, 4);
    if (options.broadcast) {
        // The flag is the top bit of the 16-bit field, so octets 10 and 11 go out as 0x80 and
        // 0x00.
        std::uint16_t flags = htons(broadcast_flag);
        std::memcpy(message + 10, &flags, 2);
    }
    std::memcpy(message + 12, &options.ciaddr, 4);
    std::memcpy(message + 24, &options.giaddr, 4);
    std::memcpy(message + chaddr_offset, options.chaddr, reply_chaddr_size);
    std::memcpy(message + sname_offset, options.sname.data(), options.sname.size());
    std::memcpy(message + file_offset, options.file.data(), options.file.size());
    std::uint8_t *vend = message + reply_fixed_size;
    if (options.magic == magic_choice::rfc1048) {
        const std::uint8_t magic[4] = {99, 130, 83, 99};
        std::memcpy(vend, magic, 4);
        std::uint8_t *p = vend + 4;
        // Type 0 skips this block, so a plain BOOTP request carries no DHCP options, just the
        // class options and the end mark.
        if (turn.type) {
            // Well inside the 64-octet area, so every request length holds it.
            *p++ = 53;
            *p++ = 1;
            *p++ = turn.type;
            // A zero address leaves its option out. The DISCOVER therefore has neither 50 nor 54,
            // and the REQUEST built from an offer names the address and the server chosen.
            for (auto [tag, address] : {std::pair{50, turn.requested}, {54, turn.server_id}}) {
                if (!address)
                    continue;
                *p++ = static_cast<std::uint8_t>(tag);
                *p++ = 4;
                std::memcpy(p, &address, 4);
                p += 4;
            }
            *p++ = 55;
            *p++ = sizeof asked_options;
            std::memcpy(p, asked_options, sizeof asked_options);
            p += sizeof asked_options;
        }
        // These are complete options with tag and length already in front, so they are joined on
        // as they are. parse_command_line has counted them in options.length, along with the end
        // octet that follows.
        for (const std::vector<std::uint8_t> &option : options.class_option)
            p = std::copy(option.begin(), option.end(), p);
        *p = 255;  // end
    } else if (options.magic == magic_choice::zor) {
        const std::uint8_t magic[4] = {'Z', 'O', 'R', 0};
        std::memcpy(vend, magic, 4);
    }
}

// Closes the socket on every way out.
struct socket_holder {
    int fd = -1;
    // Runs when main returns. std::exit does not destroy main's local objects, so on those paths
    // the descriptor is closed by the end of the process.
    ~socket_holder()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Returns a bound descriptor or ends the process, so the caller has no error value to test.
// local_port is in host order.
int open_socket(const query_options &options, std::uint16_t local_port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        fail("socket");
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
        fail("setsockopt SO_BROADCAST");
    // Has to be set before bind to have an effect: on Linux it lets this socket share the port
    // with another UDP socket that set it too.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        fail("setsockopt SO_REUSEADDR");
    // Handled apart from fail so that the message can name the interface. The length passed
    // includes the NUL.
    if (!options.interface.empty() &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options.interface.c_str(),
                   static_cast<socklen_t>(options.interface.size() + 1)) < 0) {
        std::fprintf(stderr, "corvane-query: interface %s: %s\n", options.interface.c_str(),
                     std::strerror(errno));
        std::exit(exit_no_reply);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Bound to no single address, so that replies sent by broadcast are received as well.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(local_port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        std::fprintf(stderr, "corvane-query: bind to port %u: %s%s\n", local_port,
                     std::strerror(errno), errno == EACCES ? " (ports below 1024 need root)" : "");
        std::exit(exit_no_reply);
    }
    return fd;
}

// The monotonic clock does not jump when the system time is set, so a deadline stays true. The
// value means something just in comparison with another from here.
double now_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Waits until the deadline for a BOOTREPLY with our xid; other datagrams,
// replies to other requests included, are ignored. Returns its length, or 0 when none came.
std::size_t wait_for_reply(int fd, std::uint32_t xid, double deadline, std::uint8_t *buffer,
                           sockaddr_in *from)
{
    for (;;) {
        // Worked out again from the fixed deadline on each round, so a stream of unrelated
        // datagrams cannot stretch the wait.
        double left = deadline - now_seconds();
        if (left <= 0)
            return 0;
        pollfd waiting{fd, POLLIN, 0};
        // Rounded up because poll takes whole milliseconds: with 0.4 ms left, cutting to 0 would
        // make the loop spin until the deadline.
        int ready = poll(&waiting, 1, static_cast<int>(std::ceil(left * 1000)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (ready == 0)
            continue;
        // recvfrom overwrites the length, so it is set again for each datagram.
        socklen_t from_length = sizeof *from;
        ssize_t length = recvfrom(fd, buffer, receive_buffer_size, 0,
                                  reinterpret_cast<sockaddr *>(from), &from_length);
        // Must be tested before the cast to an unsigned type below, where -1 would become a huge
        // length and pass the size test.
        if (length < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            fail("recvfrom");
        }
        // Too short to be a reply, or not a reply: not ours either way.
        if (static_cast<std::size_t>(length) < reply_fixed_size || buffer[0] != 2)
            continue;
        std::uint32_t got;
        // The size test above guarantees that the ID at octet 4 was received. Copying it avoids a
        // misaligned read from the octet buffer.
        std::memcpy(&got, buffer + 4, 4);
        if (ntohl(got) == xid)
            return static_cast<std::size_t>(length);
    }
}

// One request sent until a reply comes or the retries are used up; the
// reply's length, 0 when none came.
std::size_t exchange(const query_options &options, int fd, const dhcp_turn &turn,
                     const sockaddr_in &to, std::uint8_t *reply, sockaddr_in *from)
{
    std::uint8_t request[max_request_length];
    // Built once, so repeats are identical and share one ID; a late answer to the first request
    // still counts while a later one is being waited for.
    build_request(options, turn, request);
    std::size_t reply_length = 0;
    // The first request is not a retry, hence <=: the default of 2 retries sends up to 3 requests,
    // and at 2 seconds each gives up after about 6.
    for (int attempt = 0; attempt <= options.retries && reply_length == 0; attempt++) {
        if (sendto(fd, request, options.length, 0, reinterpret_cast<const sockaddr *>(&to),
                   sizeof to) < 0) {
            // Saved because the calls that print the message may change errno, and the value is
            // used twice.
            int error = errno;
            std::fprintf(stderr, "corvane-query: sendto %s: %s%s\n", inet_ntoa(to.sin_addr),
                         std::strerror(error),
                         error == ENETUNREACH && options.interface.empty()
                             ? " (name the interface with --interface)"
                             : "");
            std::exit(exit_no_reply);
        }
        reply_length = wait_for_reply(fd, options.xid, now_seconds() + options.timeout, reply,
                                      from);
    }
    // The failure is reported here, so main just exits. The hint about -b is added when the
    // request had no broadcast flag, relay address or client address.
    if (reply_length == 0) {
        std::fprintf(stderr, "corvane-query: no reply from %s after %d request%s\n",
                     inet_ntoa(to.sin_addr), options.retries + 1, options.retries ? "s" : "");
        // A server sends the reply to a client it knows at the entry's address.
        if (!options.broadcast && !options.giaddr && !options.ciaddr)
            std::fputs("corvane-query: a reply to a known client goes to its entry's address: "
                       "ask with -b for a broadcast reply, or give this host that address\n",
                       stderr);
    }
    return reply_length;
}

// Decodes and prints one reply; false when it is too short to decode.
bool print_reply(const query_options &options, const std::uint8_t *reply, std::size_t length,
                 const sockaddr_in &from, decoded_reply *decoded)
{
    // inet_ntoa returns a static buffer that its next call overwrites, so the text is copied.
    std::string source = inet_ntoa(from.sin_addr);
    unsigned source_port = ntohs(from.sin_port);
    if (decode_reply(reply, length, decoded) < 0) {
        std::fprintf(stderr, "corvane-query: reply from %s:%u too short (%zu octets)\n",
                     source.c_str(), source_port, length);
        return false;
    }
    if (options.json) {
        // Sender address and port are not part of the packet, so they are handed over as
        // ready-made JSON members.
        std::string from_members =
            "\"from\":" + json_string(source) + ",\"port\":" + std::to_string(source_port);
        std::printf("%s\n", format_reply_json(*decoded, from_members).c_str());
    } else {
        std::printf("reply from %s:%u, %zu octets\n%s", source.c_str(), source_port, length,
                    format_reply_text(*decoded).c_str());
    }
    // Into a pipe, standard output is buffered; flushing shows the offer before the second
    // exchange starts and keeps it ahead of later error messages.
    std::fflush(stdout);
    return true;
}

// The data of the first option of a tag in a decoded reply, or nullptr.
const decoded_option *find_option(const decoded_reply &reply, std::uint8_t tag)
{
    // The pointer leads into reply itself, so it is good until that structure is decoded into
    // again.
    for (std::size_t i = 0; i < reply.option_count; i++)
        if (reply.options[i].tag == tag)
            return &reply.options[i];
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    query_options options = parse_command_line(argc, argv);
    // getrandom fills the ID directly. If it fails, time and process ID are mixed, so that runs
    // close together still tend to differ.
    if (!options.xid_given && getrandom(&options.xid, sizeof options.xid, 0) < 0)
        options.xid = static_cast<std::uint32_t>(std::time(nullptr) ^ getpid());

    std::uint16_t server_port = options.port > 0 ? static_cast<std::uint16_t>(options.port)
                                                 : service_port("bootps", 67);
    // A relay agent listens on the server port; a client on the client port.
    bool relay = options.giaddr != 0 && is_local_address(options.giaddr);
    // --port changes the destination alone; the local port follows from the role. A relay address
    // that this host does not have still sends from the client port.
    std::uint16_t local_port = relay ? service_port("bootps", 67) : service_port("bootpc", 68);

    socket_holder sock;
    sock.fd = open_socket(options, local_port);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = options.server;
    to.sin_port = htons(server_port);

    // Both exchanges use these two, so whatever is needed from the offer must be taken out before
    // the second reply is decoded.
    static std::uint8_t reply[receive_buffer_size];
    static decoded_reply decoded;
    sockaddr_in from{};
    dhcp_turn turn;
    if (options.dhcp)
        turn.type = dhcp_discover;
    std::size_t reply_length = exchange(options, sock.fd, turn, to, reply, &from);
    if (reply_length == 0 || !print_reply(options, reply, reply_length, from, &decoded))
        return exit_no_reply;
    if (!options.dhcp)
        return exit_reply;

    const decoded_option *server_id = find_option(decoded, 54);
    // The length test protects the four-octet copy below, and an offer without a server identifier
    // cannot be answered with a REQUEST that names its server.
    if (decoded.dhcp_type != dhcp_offer || !server_id || server_id->length != 4) {
        std::fputs("corvane-query: the reply is no DHCPOFFER with a server identifier\n", stderr);
        return exit_no_reply;
    }
    turn.type = dhcp_request;
    // Address and identifier go back into the next packet without conversion, in the byte order in
    // which they are stored.
    turn.requested = decoded.yiaddr;
    std::memcpy(&turn.server_id, decoded.vend + server_id->offset, 4);
    reply_length = exchange(options, sock.fd, turn, to, reply, &from);
    if (reply_length == 0 || !print_reply(options, reply, reply_length, from, &decoded))
        return exit_no_reply;
    // A refusal such as a DHCPNAK is printed like other replies, but just an acknowledgement
    // counts as success.
    return decoded.dhcp_type == dhcp_ack ? exit_reply : exit_no_reply;
}
