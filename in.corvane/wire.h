#pragma once

// The RFC 951 message as it travels, and the vendor-area magics.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct bootp_msg {
    std::uint8_t op;
    std::uint8_t htype;
    std::uint8_t hlen;
    std::uint8_t hops;
    std::uint32_t xid;
    std::uint16_t secs;
    std::uint16_t flags;  // RFC 1542: the top bit asks for a broadcast
    in_addr_t ciaddr;
    in_addr_t yiaddr;
    in_addr_t siaddr;
    in_addr_t giaddr;
    std::uint8_t chaddr[16];
    char sname[64];
    char file[128];
    std::uint8_t vend[64];
};

inline constexpr std::size_t bootp_msg_size = 300;
inline constexpr std::size_t vend_size = 64;
// The most of one datagram that is received and handled.
inline constexpr std::size_t request_buffer_size = 1536;
static_assert(offsetof(bootp_msg, chaddr) == 28);
static_assert(offsetof(bootp_msg, sname) == 44);
static_assert(offsetof(bootp_msg, file) == 108);
static_assert(offsetof(bootp_msg, vend) == 236);
static_assert(sizeof(bootp_msg) == bootp_msg_size);
static_assert(sizeof(bootp_msg{}.vend) == vend_size);

inline constexpr std::uint8_t BOOTREQUEST = 1;
inline constexpr std::uint8_t BOOTREPLY = 2;

// The top bit of the flags field, in host order: the client cannot take a
// unicast before it has its address.
inline constexpr std::uint16_t broadcast_flag = 0x8000;

inline constexpr std::uint8_t vm_rfc1048[4] = {99, 130, 83, 99};
inline constexpr std::uint8_t vm_zor[4] = {'Z', 'O', 'R', 0};
