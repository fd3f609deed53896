#include "request.h"

#include <algorithm>
#include <cstring>

int make_request(std::uint8_t *octets, std::size_t length, const sockaddr_in &sender,
                 unsigned ifindex, checked_request *request)
{
    if (!octets || length > request_buffer_size)
        return -1;
    if (length < bootp_msg_size) {
        if (!short_dhcp_message(octets, length))
            return -1;
        // A DHCP message's options field has no minimum size; the rest of
        // the BOOTP layout reads as pad options, so nothing of an earlier
        // datagram shows through.
        std::memset(octets + length, 0, bootp_msg_size - length);
        length = bootp_msg_size;
    }
    const auto *message = reinterpret_cast<const bootp_msg *>(octets);
    request->message = message;
    request->length = length;
    request->hlen = std::min<int>(message->hlen, sizeof message->chaddr);
    request->sender = sender;
    request->ifindex = ifindex;
    read_dhcp_request(octets, length, &request->dhcp);
    request->answer = nullptr;
    return 0;
}
