#pragma once

// The request path: a BOOTREQUEST is identified (is it for this server,
// which entry answers it, or is its name still being looked up), then
// answered by the BOOTP or the DHCP side, or held until its name is known.

#include <cstddef>
#include <netinet/in.h>

#include "answer.h"
#include "request.h"

enum class identified {
    dropped,  // a message that could be read two ways
    ignored,  // for another server, or a DHCP message that gets no answer
    unknown,  // no entry answers it
    found,    // client holds the entry
    waiting,  // the name the client gave is being looked up
    proxy,    // heard on a proxy network: client holds its px entry
};
// Reads the request only; asked holds the name while it is waiting.
identified identify(const checked_request &request, client_identity *client,
                    char (&asked)[class_host_name_size]);

// A BOOTREQUEST, answered from the database as it stands.
void serve_request(const checked_request &request);
// Serves again the held requests whose names have been answered.
void serve_answered_requests();

// The host name a "Norvalix" client gave: 0, or -1 when there is none.
int vendor_class_name(const checked_request &request, char *name, std::size_t size);
// 0 and the name's address, -1, or lookup_waiting while it is being asked.
int vendor_class_address(const checked_request &request, in_addr_t *address);
