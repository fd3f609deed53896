#include "load_figures.h"

#include <ctime>

load_figures loads;

void note_load(load_kind kind, double seconds, int refused, int warnings, bool ok)
{
    if (kind == load_kind::incremental)
        loads.incremental_reloads++;
    loads.seconds = seconds;
    loads.refused = refused;
    loads.warnings = warnings;
    loads.ok = ok;
    if (!ok)
        return;
    // The wall clock, not the loop's monotonic one: the figure is a date.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    loads.last_success = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
