#pragma once

#include <cstdio>

struct host_entry;
struct in_addr_list;
struct shared_bindata;

inline constexpr int legend_length = 894;
extern const char dump_legend[];

// Writes the database to path. A link or anything but a plain file there is
// refused; every failure is reported (also to the system log) and the daemon
// goes on serving. The file gets the read and write bits of the
// configuration file at bootptab_path (0600 when it cannot be read).
void write_dump(const char *path);
// The unknown-client record, under the same rules, beside the dump: at
// dump_path with unknown_dump_suffix added.
inline constexpr char unknown_dump_suffix[] = ".unknown";
void write_unknown_dump(const char *dump_path);
// Header, legend and every entry to an open stream; returns the entry count.
int write_dump_stream(std::FILE *stream, const char *path);
void dump_entry(std::FILE *stream, const host_entry *entry);
void dump_generic(std::FILE *stream, const shared_bindata *block);
void dump_address_list(std::FILE *stream, const in_addr_list *list);
