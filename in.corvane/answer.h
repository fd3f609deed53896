#pragma once

// What the BOOTP and the DHCP answer share: who the client is, as the
// request was identified, and the reply's start, built in a buffer of its
// own.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "netboot.h"
#include "request.h"
#include "wire.h"

struct host_entry;

struct client_identity {
    host_entry *entry;
    in_addr_t yiaddr;  // the address the reply gives
    bool arp_vouched;  // the database pairs yiaddr with these hardware octets
    bool quiet;        // this hardware address leaves no system log lines
};

// The entry's bc= rule that this request matched, if any; an HTTP boot
// client so matched is told its class back in option 60.
struct boot_answer {
    bool by_rule = false;
    bool http = false;
    boot_rule rule{};
};
boot_answer choose_boot_answer(const checked_request &request, const host_entry *entry);
// The server that siaddr names: the rule's, the entry's, else fallback.
in_addr_t boot_server_for(const host_entry *entry, const boot_answer &boot, in_addr_t fallback);

// The request's octets with op BOOTREPLY and yiaddr set; the fields that
// options overload (option 52) hold no name, and a request that names no
// server gets this server's name.
bootp_msg &begin_reply(const checked_request &request, in_addr_t yiaddr);
// The boot file path into the file field when the client named none;
// returns the octets of the boot file when the entry asks for its size,
// else 0.
int compose_boot_file(bootp_msg &reply, const host_entry *entry, const boot_answer &boot);
// The debug line that names the request's vendor magic.
void report_vendor_magic(const bootp_msg &reply);

int boot_file_octets(const char *path, std::int32_t *size);
// The size of a file a client named, found beneath the boot tree alone.
int client_file_octets(const char *tree, const char *path, std::int32_t *size);
