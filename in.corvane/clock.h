#pragma once

// The one clock the daemon's timers read: the monotonic clock, which no
// change of the date moves.

#include <cstdint>
#include <ctime>

inline std::int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

inline std::int64_t monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

inline std::int64_t monotonic_seconds()
{
    return monotonic_ms() / 1000;
}
