#include "dovend.h"

int append_rfc1048_options(const host_entry *, std::uint8_t **, int)
{
    return 0;
}
