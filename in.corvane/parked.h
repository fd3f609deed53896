#pragma once

// Requests parked while the name a client gave is looked up, each parked
// as it came, so that other requests go on meanwhile. The resolver tells
// which names were answered; the service loop serves those requests again.

#include <cstddef>

#include "request.h"

inline constexpr std::size_t max_parked_requests = 256;

// Where a request comes from, for the resolver's shares: the address the
// datagram came from, the relay agent's or the client's own.
in_addr_t request_source(const checked_request &request);

// Holds a copy of the request until its name is answered or the resolver's
// bound for one request passes. When the table is full, the oldest request
// of the source that holds the most is dropped with a report.
void park_request(const checked_request &request, const char *name);
// Takes the oldest parked request whose answer has come: false when there is
// none. The request, its octets and its answer stay valid until the next
// call. The loop calls this until it gives false.
bool take_answered_request(checked_request *request);
std::size_t parked_request_count();
// How long the loop may wait before a parked request is due: 0 while one is
// answered, -1 when none is parked.
int parked_wait_ms();
// Drops, with a report, the parked requests whose names found no answer in time.
void expire_parked_requests();
