#pragma once

// Cutting the configuration file into entries, and where the reader is
// (the entry, the symbol and its line) for the reports it makes; the
// checker's warnings are made here.

#include "values.h"

#include <cstddef>
#include <cstdio>

inline constexpr std::size_t entry_buffer_size = 2048;

void scan_entry(std::FILE *stream, char *buffer, std::size_t *size);
// The buffer the loader cuts entries into: a symbol's own line is known for
// the text in it.
char (&loader_entry_buffer())[entry_buffer_size];

// For the configuration checker. When set, the reader also reports, with
// kind warning, each value it takes otherwise than it was written (a cut
// address part, text after a value, a name taken by its prefix); the daemon
// leaves it clear, so its reading and its reports stay as they are. The
// checker's reader also reads past a bad symbol, to report every one of an
// entry (the entry is refused all the same), and adds a hint of kind hint
// to a refusal that looks like a usual slip.
extern bool reader_warnings;
// What the reader is at while it reports: the entry, the symbol, the line on
// which that symbol stands and, for a warning, the value that is used.
struct reading_position {
    const char *entry;
    const char *symbol;
    int line;
    const char *value;
};
reading_position reading_now();
// While deferred reports are given again, where each was made; null after.
void replay_position(const reading_position *at);

// The entry and the symbol being evaluated, and where that symbol begins.
void set_entry_name(const char *name);
void set_symbol(const char *symbol, const char *at);
// The symbol as the first `length` characters at `at` (at most two).
void set_symbol_at(const char *at, std::size_t length);
const char *entry_being_read();
const char *symbol_being_read();
const char *symbol_being_read_at();

// A warning for the checker about the value just read, which is used as
// `value`; nothing in the daemon.
[[gnu::format(printf, 2, 3)]] void warn(const char *value, const char *format, ...);
void warn_rule(const char *value, const char *message);
