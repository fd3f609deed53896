#pragma once

// The BOOTP answer: the reply of RFC 951 with the vendor area the request's
// magic (or the entry's own) asks for.

#include <cstddef>
#include <cstdint>

#include "answer.h"
#include "request.h"
#include "wire.h"

struct host_entry;

// Answers a plain BOOTP request from the client identified.
void answer_bootp(const checked_request &request, const client_identity &client);

// Vendor areas.
void fill_rfc1048_area(bootp_msg *message, const host_entry *entry, int boot_file_size);
void fill_zor_area(bootp_msg *message, const host_entry *entry);
