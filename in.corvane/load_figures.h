#pragma once

// What the loads of the configuration did, for the metrics page: how many
// incremental changes were applied, and the figures of the last load, full
// or incremental, beside the time of the last one that went in place. The
// service loop's own: a load is noted where its table is put in place, so
// that the figures are always those of the table served from.

#include <cstdint>

enum class load_kind { full, incremental };

struct load_figures {
    // Incremental changes noted. Full reloads are counted where they begin
    // (server_counts::reloads), the number the counter line has always told.
    std::uint64_t incremental_reloads = 0;
    // Of the last load noted, whether it went in place or not.
    double seconds = 0;
    int refused = 0;   // entries dropped: refusals and duplicates
    int warnings = 0;  // reports of kind warning
    bool ok = false;
    // Unix seconds of the last load that went in place; 0 before the first.
    double last_success = 0;
};
extern load_figures loads;

// Notes a load that has ended: its kind, how long it took to read, what it
// refused and warned of, and whether its table is now the one served from.
void note_load(load_kind kind, double seconds, int refused, int warnings, bool ok);
