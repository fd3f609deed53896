#pragma once

// Offset of local standard time from UTC in seconds, positive west of
// Greenwich; captured once at start-up for the "to=auto" value.
extern long local_time_offset;

void capture_time_offset();
