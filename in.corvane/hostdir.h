#pragma once

// The host directories as the service loop sees them: inotify tells of a
// file added, rewritten or removed, and only that file's entries are taken
// out and read again, without reading the rest. What only a whole reload
// reads right (see change_host_file) is left to one.

#include "report.h"

#include <cstdio>
#include <string>
#include <vector>

enum class file_change {
    none,          // the table already holds what the file holds
    applied,       // its old entries are out and its new ones in
    whole_reload,  // it needs a whole reload; nothing was changed
};

// Makes the table hold what the directory file at path holds now: `text`
// when given (a put, before the file is written), else what is on disk
// (nothing, when it is gone). Only a file of a host directory. A file
// whose entries other files take templates from or are kept out by, one
// with a subnet entry, a switch port or a name to look up, and a change
// that would change which file wins a key, are not changed in place.
file_change change_host_file(const std::string &path, std::FILE *text);

// Reads the file from disk again whatever its stamp says: a put that was
// refused is taken back so.
file_change restore_host_file(const std::string &path);
// The file at path was just written as the table holds it.
void note_host_file_written(const std::string &path);

// The inotify descriptor of the host directories, or -1; started after the
// first load.
void start_host_watch();
int host_watch_fd();
// Reads what inotify tells and acts on it; while a load is under way the
// changed files wait for it to be put in place (take_waiting_host_changes).
void take_host_changes();
void take_waiting_host_changes();
// Called for a change that needs the whole configuration read again; the
// loop's own reload.
extern void (*whole_reload_hook)();
