#pragma once

// The host database: the tables of the entries read from the configuration
// file, their loading, and the lookups of request processing. Its parts
// have headers of their own, included here: values.h (entries and shared
// values), entry_text.h and value_parsers.h (the reader's parsers),
// scanner.h (entries cut from the file), interning.h, evaluate.h,
// hints.h, key_index.h, port_index.h and database.h (the thread's tables).

#include "database.h"
#include "entry_text.h"
#include "evaluate.h"
#include "hints.h"
#include "host_files.h"
#include "interning.h"
#include "key_index.h"
#include "port_index.h"
#include "scanner.h"
#include "value_parsers.h"
#include "values.h"

#include <cstdio>
#include <ctime>
#include <vector>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>

// Told of each entry the loader stores, with the line it begins on (and with
// no entry when a pass over the file begins: what an earlier pass stored is
// gone); null in the daemon.
using entry_stored_fn = void (*)(const host_entry *entry, int line);
extern entry_stored_fn entry_stored_hook;

inline constexpr unsigned index_buckets = 257;

extern time_t bootptab_mtime;
extern file_stamp bootptab_stamp;
// The load the thread's database came from, a number no other load has:
// it travels with the table, so the serving thread sees a new one only
// when a new table is put in place. What was learnt of an entry of an
// earlier table may need a second look.
unsigned database_generation();

void make_indexes();
// True when the file was read (it was forced, or had changed); the load is
// then noted in the load figures.
bool reload_database(int force);
// Notes a full load whose table has just been put in place, from the
// figures the table carries.
void note_full_load();
// The first half of reload_database: the stream of the file when it is to
// be read (forced, or changed since it was last opened), else null, with the
// same reports. The stamp is taken at once.
std::FILE *open_changed_database(int force);

// Every table, index, list and pool is the thread's own (database.h), so
// that a loader thread reads a file into its own database while another
// serves from the one it has. take_database moves the thread's database out
// whole, leaving it an empty one; put_database installs one in a thread
// whose own is empty (just taken); free_database frees one on any thread
// that has none out.
database *take_database();
void put_database(database *table);
void free_database(database *table);
// Reads entries from an open stream into the (already emptied) database.
void load_entries(std::FILE *stream);
void clear_database();
void drop_net_entries();
host_entry *find_net_entry(in_addr_t address);

// The path of the file an entry was read from.
const char *entry_file(const host_entry *entry);
// Whether a load reads the host directories after the stream (the
// thread's own; a check of one text reads the text alone).
bool &thread_reads_host_directories();
// The table's files, made when none is there yet.
host_file_table &database_files();
// Gives the table a load number of its own: for a change made in place.
void renumber_database();

// Told of each entry evaluated from one file before it is stored, with
// the templates it took values from; false stops the reading of that file
// there (the entry is not stored).
using entry_check_fn = bool (*)(host_entry *entry, const std::vector<const host_entry *> &templates);
// Reads the entries of a stream as those of the table's file `index` into
// the thread's database, within the caller's begin_interning and
// end_interning; false when the check stopped it.
bool read_file_entries(std::FILE *stream, std::uint32_t index, entry_check_fn check);
// Takes an entry out of every index and holder, or puts one so taken back
// (as it was stored first); the caller holds a link to it meanwhile, and
// counts the hosts its file read (host_file::hosts_read).
void unstore_entry(host_entry *entry);
void store_entry_again(host_entry *entry);

// Lookups used by request processing.
host_entry *find_by_hw(std::uint8_t hw_type, const std::uint8_t *hw_addr);
host_entry *find_by_ip(in_addr_t address);  // ip_index only
// The newest entry of that name: what tc= takes as its template.
host_entry *find_by_name(const char *name);
