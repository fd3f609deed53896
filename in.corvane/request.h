#pragma once

// One received datagram as the request path sees it, made once by the
// receive step and passed by reference to the end; nothing changes it.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "dhcp.h"
#include "wire.h"

// The answer to a client's name that a held request waited for; the
// resolver may not have kept it.
struct name_answer {
    int result;  // 0: found, -1: the name has no address
    in_addr_t address;
};

struct checked_request {
    // The whole BOOTP layout received, and no more than the buffer holds.
    const bootp_msg *message;
    std::size_t length;
    int hlen;  // the hardware-address length, cut to the chaddr field
    sockaddr_in sender;
    unsigned ifindex;  // the receiving interface; 0 when unknown
    dhcp_request dhcp;  // type 0: a plain BOOTP request
    // A held request served again: the answer it waited for. Its first
    // pass wrote its lines already.
    const name_answer *answer;
    // It came to the PXE boot server port, not to the BOOTP server's.
    bool boot_server_port = false;
};

// The length octets received at octets, in a buffer aligned for a
// bootp_msg with room for one, as a request: 0, or -1 for a datagram that
// cannot be handled. A DHCP message shorter than the BOOTP layout is
// filled up to it with zero octets.
int make_request(std::uint8_t *octets, std::size_t length, const sockaddr_in &sender,
                 unsigned ifindex, checked_request *request);
