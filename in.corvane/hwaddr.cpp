#include "hwaddr.h"

#include "report.h"

#include <algorithm>
#include <cap-ng.h>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <net/if_arp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

const hw_info_row hw_info[hw_type_count] = {
    {0, "Reserved"}, {6, "Ethernet"}, {1, "3Mb Ethernet"}, {0, "AX.25"},
    {1, "ProNET"},   {0, "Chaos"},    {6, "IEEE 802"},     {0, "ARCNET"},
};

const hw_info_row *hw_info_for(int type)
{
    if (type < 0 || type >= hw_type_count)
        return nullptr;
    return &hw_info[type];
}

const char *hw_addr_text(const std::uint8_t *octets, int length)
{
    // Written by hand: this runs several times for every request.
    static constexpr char digits[] = "0123456789ABCDEF";
    static thread_local char text[3 * hw_text_octets];
    int n = length > hw_text_octets ? hw_text_octets : length;
    char *p = text;
    for (int i = 0; i < n; i++) {
        if (i)
            *p++ = '.';
        *p++ = digits[octets[i] >> 4];
        *p++ = digits[octets[i] & 15];
    }
    *p = '\0';
    return text;
}

void relay_id_text(const std::uint8_t *octets, std::size_t length,
                   char (&text)[relay_id_text_size])
{
    length = std::min<std::size_t>(length, 255);
    // The value reader drops blanks at the end of a text, quoted or not.
    bool as_text = length == 0 || octets[length - 1] != ' ';
    for (std::size_t i = 0; i < length && as_text; i++)
        as_text = octets[i] >= ' ' && octets[i] <= '~' && octets[i] != '"' && octets[i] != '\\';
    char *p = text;
    if (as_text) {
        *p++ = '"';
        std::memcpy(p, octets, length);
        p += length;
        *p++ = '"';
    } else {
        for (std::size_t i = 0; i < length; i++)
            p += std::snprintf(p, 4, i ? ".%02X" : "%02X", octets[i]);
    }
    *p = '\0';
}

const char *port_fields_text(const std::uint8_t *circuit, std::size_t circuit_length,
                             const std::uint8_t *remote, std::size_t remote_length)
{
    static char text[2 * (sizeof "ci=:" + relay_id_text_size)];
    char id[relay_id_text_size];
    char *p = text;
    *p = '\0';
    if (circuit) {
        relay_id_text(circuit, circuit_length, id);
        p += std::snprintf(p, sizeof text, "ci=%s", id);
    }
    if (remote) {
        relay_id_text(remote, remote_length, id);
        std::snprintf(p, sizeof text - static_cast<std::size_t>(p - text), "%sri=%s",
                      p == text ? "" : ":", id);
    }
    return text[0] ? text : "none";
}

// The socket that carries ARP cache requests, opened at the first entry and
// kept for the life of the process.
static int arp_socket = -1;

static int arp_device_ioctl(unsigned long command, arpreq *data)
{
    if (arp_socket < 0) {
        arp_socket = socket(AF_INET, SOCK_DGRAM, 0);
        if (arp_socket < 0)
            return -1;
    }
    return ioctl(arp_socket, command, data);
}

int platform_arp_set(const arp_request &request)
{
    arpreq entry{};
    sockaddr_in protocol{};
    protocol.sin_family = AF_INET;
    protocol.sin_addr.s_addr = request.address;
    std::memcpy(&entry.arp_pa, &protocol, sizeof protocol);
    // The platform wants the ARP hardware type here and refuses 0.
    entry.arp_ha.sa_family = static_cast<sa_family_t>(request.hw_type);
    static_assert(sizeof entry.arp_ha.sa_data >= arp_hw_octets);
    int length = std::clamp(request.length, 0, arp_hw_octets);
    std::memcpy(entry.arp_ha.sa_data, request.octets, static_cast<std::size_t>(length));
    // Complete but neither permanent nor published: it ages like any other.
    entry.arp_flags = ATF_COM;
    return arp_device_ioctl(SIOCSARP, &entry);
}
arp_set_fn arp_set_hook = platform_arp_set;

int install_arp_entry(int, in_addr_t address, const std::uint8_t *octets, int length,
                      int hw_type)
{
    arp_request request{};
    request.address = address;
    request.hw_type = hw_type;
    // The record holds arp_hw_octets; a longer address is cut to fit.
    request.length = std::clamp(length, 0, arp_hw_octets);
    std::memcpy(request.octets, octets, static_cast<std::size_t>(request.length));
    if (arp_set_hook(request) < 0) {
        log_report(3, "ioctl(SIOCSARP): %s", errno_text());
        return -1;
    }
    return 0;
}

void keep_only_arp_capability(const char *user)
{
    if (capng_get_caps_process() < 0)
        fatal_report("capng_get_caps_process failed");
    const passwd *account = nullptr;
    if (user) {
        account = getpwnam(user);
        if (!account)
            fatal_report("%s: unknown user", user);
    }
    // The user to become, unless the process is that user already.
    const bool switching = account && (account->pw_uid != getuid() ||
                                       account->pw_uid != geteuid() ||
                                       account->pw_gid != getgid());
    // A process that holds no capability has nothing to give up, and can
    // become no other user.
    if (capng_have_capabilities(CAPNG_SELECT_CAPS) == CAPNG_NONE) {
        if (switching)
            fatal_report("can not switch to user %s: %s", user, std::strerror(EPERM));
        return;
    }
    bool keep = capng_have_capability(CAPNG_PERMITTED, CAP_NET_ADMIN);
    // Lowering the bounding set takes CAP_SETPCAP; without it the set stays
    // as it came, which matters only for programs this one never runs.
    bool bounds = capng_have_capability(CAPNG_EFFECTIVE, CAP_SETPCAP);
    capng_clear(CAPNG_SELECT_ALL);
    if (keep)
        capng_update(CAPNG_ADD,
                     static_cast<capng_type_t>(CAPNG_EFFECTIVE | CAPNG_PERMITTED |
                                               CAPNG_BOUNDING_SET),
                     CAP_NET_ADMIN);
    int result;
    if (switching) {
        // The bounding set is lowered while the process still may; the
        // switch itself keeps what the state above holds across the change
        // of ids, takes the user's groups, and ends with no way back.
        if (bounds && (result = capng_apply(CAPNG_SELECT_BOUNDS)) < 0)
            fatal_report("capng_apply: %d", result);
        result = capng_change_id(static_cast<int>(account->pw_uid),
                                 static_cast<int>(account->pw_gid), CAPNG_INIT_SUPP_GRP);
        if (result < 0)
            fatal_report("can not switch to user %s: %d", user, result);
        result = capng_apply(static_cast<capng_select_t>(CAPNG_SELECT_CAPS | CAPNG_SELECT_AMBIENT));
    } else {
        result = capng_apply(bounds ? CAPNG_SELECT_ALL
                                    : static_cast<capng_select_t>(CAPNG_SELECT_CAPS |
                                                                  CAPNG_SELECT_AMBIENT));
    }
    if (result < 0)
        fatal_report("capng_apply: %d", result);
}
