#include "tzone.h"

#include <ctime>

long local_time_offset = 0;

void capture_time_offset()
{
    // tzset reads TZ and /etc/localtime itself, so the value never depends
    // on some earlier call having converted a time to local time.
    tzset();
    local_time_offset = timezone;
}
