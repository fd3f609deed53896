#pragma once

// The request path: a BOOTREQUEST is identified (is it for this server,
// which entry answers it, or is its name still being looked up), then
// answered by the BOOTP or the DHCP side, or parked until its name is known.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "answer.h"
#include "request.h"

enum class identified {
    dropped,  // a message that could be read two ways
    ignored,  // for another server, or a DHCP message that gets no answer
    notice,   // a DHCPDECLINE or DHCPRELEASE for this server: a look, no reply
    unknown,  // no entry answers it
    found,    // the client's entry is found
    waiting,  // the name the client gave is being looked up
};
// Reads the request only; asked holds the name while it is waiting.
identified identify(const checked_request &request, client_identity *client,
                    char (&asked)[class_host_name_size]);

// What serving a request did: a reply of which kind, or no reply and why.
enum class served : std::uint8_t {
    bootp,     // a BOOTP reply
    offer,     // a DHCPOFFER
    ack,       // a DHCPACK
    nak,       // a DHCPNAK
    dropped,   // a message that could be read two ways
    ignored,   // for another server, a DHCP message that gets no reply, or
               // a DHCP request whose state gets none
    noticed,   // a DHCPDECLINE or DHCPRELEASE, acted on
    unknown,   // no entry answers it
    waiting,   // kept until the name the client gave is answered
};
inline bool is_reply(served what)
{
    return what == served::bootp || what == served::offer || what == served::ack ||
           what == served::nak;
}

// A BOOTREQUEST, answered from the database as it stands.
served serve_request(const checked_request &request);

// The address of the host name a "Norvalix" client gave: 0 and the
// address, -1, or lookup_waiting while it is being asked.
int vendor_class_address(const checked_request &request, in_addr_t *address);
