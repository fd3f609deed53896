// Reloads beside requests: the loop's commands of fuzz_script.h, and the
// configuration file rewritten under the server, loaded in the background
// and put in place between batches, while clients decline their addresses.
// The file lives in a directory of this process's own.
//
// Commands beyond the loop's, one command octet after another:
//   5 v ...      the file is rewritten: v % 8 picks the text (below); with
//                v & 0x80 its modification time stays (a write the stamp
//                does not show); with v & 0x40 a fixture's text is followed
//                by a generated table of 2n hosts (n: the next octet) on no
//                segment of the server's, which makes its load slow
//   6 f          a load is started: f % 3 = 0 when the file changed, 1
//                forced, 2 forced twice (the first overtaken if still out)
//   7 m          m % 3 = 0: what the loader has finished is taken; 1: every
//                load finished and put in place; 2: the loader is given up to
//                100 ms to finish, and nothing is taken (the loop is busy)
//   8 a b        hosts a .. a + 2b of the generated table each take their
//                address (DHCPREQUEST) and decline it (DHCPDECLINE)
//   9 h          h & 1: a decline lasts no time at all; else the daemon's
//                time
//
// The texts: 0 the fixture; 1 the fixture with alpha's entry changed; 2 the
// fixture with gamma's entry changed; 3 n c: a generated table of 2n hosts,
// each with texts and lists of its own, host 2c's changed; 4 hi lo text: the
// input's own text; 5 hi lo text: the fixture and the input's text after it;
// 6 hi lo text: the fixture, and the input's text read as an entry's
// symbols for alpha; 7 an empty file.
//
// Beside the loop's checks: once every load is in, the table in service is
// the newest file's when nothing was written after its load began; and
// while the file has only been one of the fixture's texts, alpha's address
// stays declined only if alpha's entry, as it is now, is one the server had
// in service at some point of the input (a decline ends at the first look
// after a reload changed the entry).
#include "clock.h"
#include "dhcp.h"
#include "fuzz_script.h"
#include "loader.h"
#include "readfile.h"
#include "rfc1048.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using fuzz_script::script_reader;
using fuzz_world::eth0_index;
using fuzz_world::eth1_index;

constexpr int reload_commands = 10;
constexpr std::size_t max_text = 8192;
// Both segments' addresses, less the server's own: more hosts than the
// decline table has slots. Hosts past them have addresses on no segment of
// the server's, and make a load long enough to be overtaken.
constexpr unsigned max_addressed_hosts = 253 + 251;
constexpr std::int64_t first_stamp = 1700000000;

std::string directory;
std::string config_path;
std::string fixture;
std::int64_t stamp_seconds = first_stamp;

// What the file holds, as far as the end of an input can tell: the table
// in service once every load is in, when nothing was written after the
// last load began.
enum class file_kind { fixture, generated, other };
file_kind written = file_kind::fixture;
unsigned generated_hosts = 0;
bool written_since_load = false;
file_kind loaded = file_kind::fixture;
unsigned loaded_hosts = 0;

constexpr std::uint8_t alpha_hw[6] = {0x08, 0x00, 0x20, 0x01, 0x59, 0xc3};
constexpr in_addr_t alpha_address = 0x0a32a8c0;  // 192.168.50.10, in network order
// alpha's entry as each table in service had it, while only the fixture's
// texts were written: no other entry then has alpha's address.
bool alpha_tracked = true;
std::vector<std::uint64_t> alpha_prints;

void note_alpha_print()
{
    const std::uint64_t print = entry_print(find_by_hw(1, alpha_hw));
    if (std::find(alpha_prints.begin(), alpha_prints.end(), print) == alpha_prints.end())
        alpha_prints.push_back(print);
}

void remove_directory()
{
    unlink(config_path.c_str());
    rmdir(directory.c_str());
}

std::string read_whole(const char *path)
{
    std::string text;
    std::FILE *in = std::fopen(path, "r");
    if (!in)
        std::abort();
    char block[4096];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0)
        text.append(block, n);
    std::fclose(in);
    return text;
}

void write_configuration(std::string_view text, bool new_stamp, file_kind kind, unsigned hosts)
{
    std::FILE *out = std::fopen(config_path.c_str(), "w");
    if (!out)
        std::abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size())
        std::abort();
    std::fclose(out);
    // Times of the script's own: two writes within one tick of the file
    // system's clock are told apart, or not, as the script says.
    if (new_stamp)
        stamp_seconds++;
    const timespec times[2] = {{static_cast<time_t>(stamp_seconds), 0},
                               {static_cast<time_t>(stamp_seconds), 0}};
    if (utimensat(AT_FDCWD, config_path.c_str(), times, 0) < 0)
        std::abort();
    written = kind;
    generated_hosts = hosts;
    written_since_load = true;
    if (kind != file_kind::fixture)
        alpha_tracked = false;
}

std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

in_addr_t generated_address(unsigned host)
{
    // 192.168.50.2-254, then 10.1.2.4-254, then 172.16.x.y.
    if (host < 253)
        return htonl(0xc0a83202u + host);
    if (host < max_addressed_hosts)
        return htonl(0x0a010204u + (host - 253));
    return htonl(0xac100000u + host);
}

void generated_hw(unsigned host, std::uint8_t (&hw)[6])
{
    const std::uint8_t octets[6] = {0x02, 0, 0, 0, static_cast<std::uint8_t>(host >> 8),
                                    static_cast<std::uint8_t>(host)};
    std::memcpy(hw, octets, sizeof hw);
}

// Every host has a boot file, a router list and a tag of its own, so each
// of the load's interning sets holds one value a host.
std::string generated_table(unsigned hosts, unsigned changed, unsigned first = 0)
{
    std::string text = ".gen:sm=255.255.255.0:dn=lab.example:ds=192.168.50.2:td=/tftpboot:\n";
    for (unsigned i = first; i < first + hosts; i++) {
        char address[INET_ADDRSTRLEN];
        in_addr_t ip = generated_address(i);
        inet_ntop(AF_INET, &ip, address, sizeof address);
        char line[200];
        std::snprintf(line, sizeof line,
                      "g%u:tc=.gen:ha=02000000%04X:ip=%s:bf=boot/g%u%s:gw=10.9.%u.%u:T201=\"%u\":\n",
                      i, i, address, i, i == changed ? ".mended" : "", i >> 8, i & 255, i);
        text += line;
    }
    return text;
}

void rewrite(script_reader &in)
{
    std::uint8_t v;
    if (!in.next(&v))
        return;
    const bool new_stamp = !(v & 0x80);
    std::string after;
    std::uint8_t n = 0;
    if (v & 0x40 && v % 8 <= 2 && in.next(&n))
        after = generated_table(2u * n, 0, max_addressed_hosts);
    auto input_text = [&in]() {
        std::uint8_t hi = 0, lo = 0;
        in.next(&hi);
        in.next(&lo);
        const std::uint8_t *octets;
        std::size_t length = in.take((static_cast<std::size_t>(hi) << 8 | lo) % (max_text + 1),
                                     &octets);
        return std::string(reinterpret_cast<const char *>(octets), length);
    };
    switch (v % 8) {
    case 0:
        write_configuration(fixture + after, new_stamp, file_kind::fixture, 0);
        break;
    case 1:
        write_configuration(replaced(fixture, "T128=\"hello\"", "T128=\"mended\"") + after,
                            new_stamp, file_kind::fixture, 0);
        break;
    case 2:
        write_configuration(replaced(fixture, "ef=/etc/ext", "ef=/etc/ext.mended") + after,
                            new_stamp, file_kind::fixture, 0);
        break;
    case 3: {
        std::uint8_t n = 0, c = 0;
        in.next(&n);
        in.next(&c);
        const unsigned hosts = 2u * n;
        write_configuration(generated_table(hosts, 2u * c), new_stamp, file_kind::generated,
                            hosts);
        break;
    }
    case 4:
        write_configuration(input_text(), new_stamp, file_kind::other, 0);
        break;
    case 5:
        write_configuration(fixture + input_text(), new_stamp, file_kind::other, 0);
        break;
    case 6:
        write_configuration(replaced(fixture, "T128=\"hello\"", input_text()), new_stamp,
                            file_kind::other, 0);
        break;
    case 7:
        write_configuration("", new_stamp, file_kind::other, 0);
        break;
    }
}

// A load has begun when it was forced or the file's stamp has moved: from
// the script, or from a batch that found the file changed.
void note_load(const file_stamp &before, bool forced)
{
    if (forced || !same_stamp(before, bootptab_stamp)) {
        loaded = written;
        loaded_hosts = generated_hosts;
        written_since_load = false;
    }
}

void start_load(bool force)
{
    const file_stamp before = bootptab_stamp;
    refresh_database(force);
    note_load(before, force);
}

// Once every load is in, the table in service is the one the last load
// read, whenever nothing was written while it ran.
void finish_loads()
{
    wait_for_loads();
    if (load_under_way())
        std::abort();
    if (written_since_load)
        return;
    std::uint8_t first[6];
    generated_hw(0, first);
    const bool alpha = find_by_hw(1, alpha_hw) != nullptr;
    const bool generated = find_by_hw(1, first) != nullptr;
    if (loaded == file_kind::fixture && (!alpha || generated))
        std::abort();
    if (loaded == file_kind::generated && (alpha || generated != (loaded_hosts > 0)))
        std::abort();
    if (alpha_tracked && address_declined(alpha_address, decline_clock())) {
        const std::uint64_t now = entry_print(find_by_hw(1, alpha_hw));
        if (std::find(alpha_prints.begin(), alpha_prints.end(), now) == alpha_prints.end()) {
            std::fprintf(stderr, "alpha's address stays declined after a reload changed its entry\n");
            std::abort();
        }
    }
}

std::vector<std::uint8_t> dhcp_message(std::uint8_t type, unsigned host, in_addr_t server)
{
    bootp_msg message{};
    message.op = BOOTREQUEST;
    message.htype = 1;
    message.hlen = 6;
    message.xid = htonl(0x5000u + host);
    std::uint8_t hw[6];
    generated_hw(host, hw);
    std::memcpy(message.chaddr, hw, sizeof hw);
    const in_addr_t address = generated_address(host);
    std::uint8_t *p = message.vend;
    std::memcpy(p, vm_rfc1048, sizeof vm_rfc1048);
    p += sizeof vm_rfc1048;
    *p++ = tag_message_type;
    *p++ = 1;
    *p++ = type;
    *p++ = tag_requested_address;
    *p++ = 4;
    std::memcpy(p, &address, 4);
    p += 4;
    *p++ = tag_server_id;
    *p++ = 4;
    std::memcpy(p, &server, 4);
    p += 4;
    *p++ = tag_end;
    const auto *octets = reinterpret_cast<const std::uint8_t *>(&message);
    return {octets, octets + sizeof message};
}

// Each host asks for its address as a client does, on the segment of its
// address, then declines it.
void decline_storm(unsigned first, unsigned count)
{
    for (unsigned host = first; host < first + count && host < max_addressed_hosts; host++) {
        const bool near = host < 253;
        in_addr_t server;
        inet_pton(AF_INET, near ? "192.168.50.1" : "10.1.2.3", &server);
        const unsigned ifindex = near ? eth0_index : eth1_index;
        fuzz_script::batch.push_back({dhcp_message(DHCPREQUEST, host, server), ifindex, 68});
        fuzz_script::batch.push_back({dhcp_message(DHCPDECLINE, host, server), ifindex, 68});
        fuzz_script::serve_batch();
        if (declined_count() > declined_slots)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_script::set_up();
    fixture = read_whole(bootptab_path);
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    directory = pattern;
    config_path = directory + "/bootptab";
    bootptab_path = config_path.c_str();
    std::atexit(remove_directory);
    use_background_loads(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Every input starts from the fixture as the first load reads it.
    stamp_seconds = first_stamp;
    write_configuration(fixture, false, file_kind::fixture, 0);
    reload_database(1);
    loaded = file_kind::fixture;
    written_since_load = false;
    decline_seconds = decline_default_seconds;
    fuzz_script::start_input();
    alpha_tracked = true;
    alpha_prints.clear();
    note_alpha_print();

    script_reader in{data, size};
    std::uint8_t command, a = 0, b = 0;
    while (in.next(&command)) {
        command %= reload_commands;
        const file_stamp before = bootptab_stamp;
        if (alpha_tracked)
            note_alpha_print();
        switch (command) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
            fuzz_script::serving_step(command, in);
            break;
        case 5:
            rewrite(in);
            break;
        case 6:
            if (!in.next(&a))
                break;
            start_load(a % 3 != 0);
            if (a % 3 == 2)
                start_load(true);
            break;
        case 7:
            if (!in.next(&a))
                break;
            if (a % 3 == 0) {
                take_finished_load();
            } else if (a % 3 == 1) {
                finish_loads();
            } else if (load_under_way()) {
                pollfd ready{loader_ready_fd(), POLLIN, 0};
                poll(&ready, 1, 100);
            }
            break;
        case 8:
            if (in.next(&a) && in.next(&b))
                decline_storm(a, 1 + 2u * b);
            break;
        case 9:
            if (in.next(&a))
                decline_seconds = a & 1 ? 0 : decline_default_seconds;
            break;
        }
        note_load(before, false);
        if (alpha_tracked)
            note_alpha_print();
    }
    finish_loads();
    fuzz_script::end_input();
    return 0;
}
