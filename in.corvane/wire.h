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

// Where the fields lie in the message as it travels.
inline constexpr std::size_t chaddr_offset = offsetof(bootp_msg, chaddr);
inline constexpr std::size_t sname_offset = offsetof(bootp_msg, sname);
inline constexpr std::size_t file_offset = offsetof(bootp_msg, file);
inline constexpr std::size_t vend_offset = offsetof(bootp_msg, vend);
inline constexpr std::size_t chaddr_size = sizeof(bootp_msg{}.chaddr);
inline constexpr std::size_t sname_size = sizeof(bootp_msg{}.sname);
inline constexpr std::size_t file_size = sizeof(bootp_msg{}.file);

// The fields that option 52 says carry options.
inline constexpr std::uint8_t overload_file = 1;
inline constexpr std::uint8_t overload_sname = 2;

// Every client takes a 576-octet IP datagram: 548 octets of message after
// the IP and UDP headers. Option 57 may raise that up to the MTU of the
// interface the reply leaves by; a value below 576 is a client's error and
// counts as 576.
inline constexpr std::size_t dhcp_datagram_default = 576;
inline constexpr std::size_t ip_udp_header_size = 28;
inline constexpr std::size_t dhcp_reply_max = dhcp_datagram_default - ip_udp_header_size;
// A reply is never shorter than a BOOTP message, and never longer than the
// buffer it is built in.
inline constexpr std::size_t dhcp_reply_min = bootp_msg_size;
inline constexpr std::size_t dhcp_reply_ceiling = request_buffer_size;
// The shortest DHCP message: the 236-octet header, the magic, a message type
// option and an end option. Only BOOTP keeps the 300-octet minimum.
inline constexpr std::size_t dhcp_message_min = 244;

inline constexpr std::uint8_t BOOTREQUEST = 1;
inline constexpr std::uint8_t BOOTREPLY = 2;

// The top bit of the flags field, in host order: the client cannot take a
// unicast before it has its address.
inline constexpr std::uint16_t broadcast_flag = 0x8000;

inline constexpr std::uint8_t vm_rfc1048[4] = {99, 130, 83, 99};
inline constexpr std::uint8_t vm_zor[4] = {'Z', 'O', 'R', 0};
inline constexpr std::size_t magic_size = sizeof vm_rfc1048;
