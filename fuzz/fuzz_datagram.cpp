// One datagram per input, handed to the same dispatch the service loop uses,
// over a small fixed database; sends, ARP entries and system-log lines are
// recorded instead of reaching the platform.
#include "corvane.h"
#include "dhcp.h"
#include "fuzz_world.h"
#include "parked.h"
#include "lookup.h"
#include "serve.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The fuzzer's own copy of each datagram, aligned as the loop's buffers are.
std::uint8_t *request_buffer;
sockaddr_in from_server;
int sends;
std::size_t sent_length;
std::uint8_t sent_op;

int record_send(int, mmsghdr *messages, unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        const iovec &part = messages[i].msg_hdr.msg_iov[0];
        sends++;
        sent_length = part.iov_len;
        sent_op = static_cast<const std::uint8_t *>(part.iov_base)[0];
    }
    return static_cast<int>(count);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every datagram comes from a server's port, so relayed replies are
    // passed on as far as their addresses allow.
    from_server.sin_family = AF_INET;
    from_server.sin_port = htons(67);
    send_batch_hook = record_send;
    request_buffer = static_cast<std::uint8_t *>(std::malloc(request_buffer_size));
    fuzz_world::set_up_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The loop drops anything shorter before looking at it.
    if (size < dhcp_message_min || size > request_buffer_size)
        return 0;
    fuzz_world::start_input();
    std::memcpy(request_buffer, data, size);
    sends = 0;
    handle_message(request_buffer, size, from_server);
    if (sends > 1)
        std::abort();
    if (unknown_client_count() > 1)
        std::abort();
    if (unknown_client_count() == 1)
        fuzz_world::check_unknown_clients(true);
    if (sends == 1) {
        // Only a DHCP reply may be longer than its request, and never
        // longer than every client takes.
        if (sent_length > size && sent_length > dhcp_reply_max)
            std::abort();
        if (data[0] == BOOTREQUEST && sent_op != BOOTREPLY)
            std::abort();
    }
    // Whatever answers have come in go to the requests parked for them, which
    // are served again as the loop would; no name has an address there.
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    int max_fd = -1;
    resolver_add_sockets(&readers, &writers, &max_fd);
    resolver_after_wait(&readers, &writers);
    expire_parked_requests();
    sends = 0;
    serve_answered_requests();
    if (sends > 0)
        std::abort();
    return 0;
}
