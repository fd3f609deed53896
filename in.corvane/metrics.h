#pragma once

// The server's counts as a page in the Prometheus text exposition format,
// drawn from the counts the daemon keeps, so that the page, the system-log
// counter line and systemd's status line tell the same numbers.

#include <cstddef>

inline constexpr std::size_t metrics_page_size = 16384;

// Writes the page into out; returns its length, or 0 when it does not fit.
std::size_t render_metrics(char *out, std::size_t size);
