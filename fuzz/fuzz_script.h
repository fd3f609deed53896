// The service loop driven by a script, for the targets that play a loop's
// turns: receive batches (through the receive seam, with the interface each
// datagram came in by), the reply queue (through a send seam that may
// refuse or take part of a batch), requests parked for their names (through a
// stand-in resolver that answers when the script says), and the passing of
// time that expires them. Sends, ARP entries and system-log lines never
// reach the platform.
//
// The loop's commands, one command octet after another:
//   0 n [len_hi len_lo iface port octets...]*n   a batch of n (1..8) datagrams
//   1 how a                                      the oldest question is answered
//   2 t                                          t * 50 ms pass; the loop's turn
//   3 mode                                       how the send seam behaves
//   4 k                                          the last batch again, 1..33 times;
//                                                with k & 0x80, its first datagram
//                                                from (k & 0x7f) * 64 + 1 clients,
//                                                each of a hardware address of its own
#pragma once

#include "clock.h"
#include "corvane.h"
#include "deliver.h"
#include "fuzz_world.h"
#include "metrics.h"
#include "parked.h"
#include "serve.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace fuzz_script {

inline constexpr int max_batch = 8;
inline constexpr int serving_commands = 5;

// The octets of one input, read front to back.
struct script_reader {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;

    bool next(std::uint8_t *value)
    {
        if (at >= size)
            return false;
        *value = data[at++];
        return true;
    }
    // Up to length octets of what is left.
    std::size_t take(std::size_t length, const std::uint8_t **octets)
    {
        length = std::min(length, size - at);
        *octets = data + at;
        at += length;
        return length;
    }
};

struct datagram {
    std::vector<std::uint8_t> octets;
    unsigned ifindex;
    std::uint16_t port;
};
inline std::vector<datagram> batch;
inline std::vector<datagram> last_batch;

// 0: every reply goes; 1: the first call finds the socket full; 2: each
// call takes one reply only; 3: each call fails.
inline int send_mode = 0;
inline int send_calls = 0;
inline int replies_sent = 0;

inline int script_send(int, mmsghdr *messages, unsigned count)
{
    send_calls++;
    for (unsigned i = 0; i < count; i++) {
        const msghdr &header = messages[i].msg_hdr;
        if (header.msg_iovlen != 1 || !header.msg_iov[0].iov_base ||
            header.msg_iov[0].iov_len > request_buffer_size)
            std::abort();
    }
    if (send_mode == 3 || (send_mode == 1 && send_calls == 1)) {
        errno = send_mode == 3 ? ENETUNREACH : EAGAIN;
        return -1;
    }
    unsigned taken = send_mode == 2 ? 1 : count;
    replies_sent += static_cast<int>(taken);
    return static_cast<int>(taken);
}

inline int script_receive(int, mmsghdr *messages, unsigned count)
{
    unsigned n = 0;
    for (; n < count && n < batch.size(); n++) {
        const datagram &d = batch[n];
        msghdr &header = messages[n].msg_hdr;
        if (d.octets.size() > header.msg_iov[0].iov_len)
            std::abort();
        if (!d.octets.empty())
            std::memcpy(header.msg_iov[0].iov_base, d.octets.data(), d.octets.size());
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(d.port);
        inet_pton(AF_INET, "192.168.50.77", &from.sin_addr);
        std::memcpy(header.msg_name, &from, sizeof from);
        header.msg_namelen = sizeof from;
        if (d.ifindex != 0 && header.msg_control &&
            header.msg_controllen >= CMSG_SPACE(sizeof(in_pktinfo))) {
            cmsghdr *c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(d.ifindex);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            header.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        } else {
            header.msg_controllen = 0;
        }
        messages[n].msg_len = static_cast<unsigned>(d.octets.size());
    }
    batch.clear();
    return static_cast<int>(n);
}

// Serves the batch waiting in the receive seam: each datagram gets one
// reply at most.
inline void serve_batch()
{
    const int datagrams = static_cast<int>(batch.size());
    replies_sent = 0;
    serve_receive_batch();
    if (replies_sent > datagrams)
        std::abort();
    batch.clear();
}

// The datagram again from clients of their own, whose chaddr's first two
// octets count them, eight to a batch; within one input, twice as many as
// the unknown-client table holds at most, which keeps every input quick.
inline constexpr unsigned distinct_clients_per_input = 2 * unknown_table_size;
inline unsigned distinct_clients_left = distinct_clients_per_input;
inline void distinct_clients(const datagram &first, unsigned clients)
{
    constexpr std::size_t chaddr_at = 28;
    if (first.octets.size() < chaddr_at + 2)
        return;
    clients = std::min(clients, distinct_clients_left);
    distinct_clients_left -= clients;
    for (unsigned client = 0; client < clients;) {
        for (int i = 0; i < max_batch && client < clients; i++, client++) {
            datagram d = first;
            d.octets[chaddr_at] ^= static_cast<std::uint8_t>(client >> 8);
            d.octets[chaddr_at + 1] ^= static_cast<std::uint8_t>(client);
            batch.push_back(std::move(d));
        }
        serve_batch();
    }
    fuzz_world::check_unknown_clients(false);
}

// The stand-in resolver: questions wait here, oldest first, until the
// script answers them.
inline std::deque<void *> questions;

inline void stand_in_question(const char *, void *question)
{
    questions.push_back(question);
}

// The script's time; past a second of real time in one input, real time
// counts too, so that a load waiting for names that never come (the loop
// reads such a file itself) ends within its bound as it would in service.
inline constexpr std::int64_t real_time_grace_ms = 1000;
inline std::int64_t script_now = 1000000;
inline std::int64_t input_began_ms = 0;
inline std::int64_t script_clock()
{
    return script_now + std::max<std::int64_t>(0, monotonic_ms() - input_began_ms -
                                                      real_time_grace_ms);
}
// Declines are timed by the script's time alone, so that which slot is the
// oldest and when a decline ends are the same on every replay.
inline std::int64_t script_seconds()
{
    return script_now / 1000;
}

// The loop's part after a wait: answers in, parked requests served again.
// What the loop would wait for next agrees with what is parked.
inline void loop_turn()
{
    resolver_after_wait(nullptr, nullptr);
    expire_parked_requests();
    serve_answered_requests();
    if (parked_request_count() > max_parked_requests)
        std::abort();
    const int wait = parked_wait_ms();
    if ((wait < 0) != (parked_request_count() == 0) || wait > resolve_bound_ms)
        std::abort();
}

inline void set_up()
{
    send_batch_hook = script_send;
    receive_batch_hook = script_receive;
    client_question_hook = stand_in_question;
    resolver_clock = script_clock;
    decline_clock = script_seconds;
    fuzz_world::set_up_server();
}

// One of the loop's commands (command < serving_commands).
inline void serving_step(std::uint8_t command, script_reader &in)
{
    using fuzz_world::eth0_index;
    using fuzz_world::eth1_index;
    std::uint8_t a = 0, b = 0;
    switch (command) {
    case 0: {
        if (!in.next(&a))
            break;
        int n = 1 + a % max_batch;
        for (int i = 0; i < n; i++) {
            std::uint8_t hi, lo, iface, port;
            if (!in.next(&hi) || !in.next(&lo) || !in.next(&iface) || !in.next(&port))
                break;
            const std::uint8_t *octets;
            std::size_t length =
                in.take((static_cast<std::size_t>(hi) << 8 | lo) % (request_buffer_size + 1),
                        &octets);
            datagram d;
            d.octets.assign(octets, octets + length);
            d.ifindex = iface % 3 == 0 ? 0 : iface % 3 == 1 ? eth0_index : eth1_index;
            d.port = port & 1 ? 67 : 68;
            batch.push_back(std::move(d));
        }
        last_batch = batch;
        send_calls = 0;
        serve_batch();
        break;
    }
    case 1:
        if (questions.empty() || !in.next(&a) || !in.next(&b))
            break;
        // Found in the networks of the database, or no address at all.
        resolver_answer(questions.front(), a & 1, htonl(0xc0a83200u | b), a >> 1);
        questions.pop_front();
        // What the loop would wait for before it serves the answered.
        if (parked_request_count() > 0 && parked_wait_ms() < 0)
            std::abort();
        loop_turn();
        break;
    case 2:
        if (!in.next(&a))
            break;
        script_now += static_cast<std::int64_t>(a) * 50;
        loop_turn();
        break;
    case 3:
        if (in.next(&a))
            send_mode = a % 4;
        break;
    case 4:
        // Enough requests to fill the parked table, or clients to fill the
        // unknown-client table, which one input's octets could not carry.
        if (!in.next(&a) || last_batch.empty())
            break;
        if (a & 0x80) {
            distinct_clients(last_batch.front(), (a & 0x7fu) * 64 + 1);
            break;
        }
        for (int i = 0; i <= a % 33; i++) {
            batch = last_batch;
            serve_batch();
        }
        break;
    }
}

// What one input leaves behind that the next must not find: requests
// heard, declined addresses and names answered.
inline void start_input()
{
    input_began_ms = monotonic_ms();
    fuzz_world::start_input();
    resolver_forget_cache();
    send_mode = 0;
    distinct_clients_left = distinct_clients_per_input;
}

// Whatever is still out finds no answer, and its time runs out, so the
// next input starts from an empty table.
inline void end_input()
{
    while (!questions.empty()) {
        resolver_answer(questions.front(), false, 0, 0);
        questions.pop_front();
    }
    last_batch.clear();
    script_now += 60 * 1000;
    send_mode = 0;
    loop_turn();
    if (parked_request_count() != 0)
        std::abort();
    fuzz_world::check_unknown_clients(true);
    // The metrics page holds every count at its largest.
    static char page[metrics_page_size];
    if (render_metrics(page, sizeof page) == 0)
        std::abort();
}

} // namespace fuzz_script
