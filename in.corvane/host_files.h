#pragma once

// The files a database is read from: the configuration file first, then the
// files of its host directories in order. Each entry knows the file it came
// from, so that a change to one directory file changes only its entries.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

struct host_entry;

// What identifies the contents last read: a change of any part is a change.
struct file_stamp {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec mtime;
};
file_stamp stamp_of(const struct stat &status);
bool same_stamp(const file_stamp &a, const file_stamp &b);

// Where a file stands in the order of reading: the configuration file, then
// its own directory (the file's name with ".d"), then the directory host
// files are put into when that is another one.
enum class file_rank : std::uint8_t { main = 0, config_dir = 1, put_dir = 2 };

struct host_file {
    std::string path;
    std::string name;  // the last part of path: the order within a directory
    file_rank rank = file_rank::main;
    bool gone = false;  // removed since the table was read; its index stays
    file_stamp stamp{};
    // The entries stored from it, in order; kept for directory files only,
    // which are taken out one file at a time.
    std::vector<host_entry *> entries;
    // The hosts read from it, those refused as duplicates too.
    int hosts_read = 0;
    // The tc= names its entries name, each once.
    std::vector<std::string> templates_named;
    // An entry of another file takes values from one of its entries.
    bool lends_templates = false;
    // An entry of a later file was refused because one of its holds the
    // same hardware address or port.
    bool shadows = false;
    // It holds what only a whole reload reads right: a subnet entry, an
    // entry bound to a switch port, or a name the resolver must look up.
    bool needs_whole_reload = false;
};

// The files of one database, moved with its tables.
struct host_file_table {
    std::vector<host_file> files;  // index 0: the configuration file
    std::unordered_map<std::string, std::uint32_t> by_path;
    // Of each name that tc= names, how many files name it.
    std::unordered_map<std::string, std::uint32_t> template_namers;
};

// Adds a file to the table (or gives the index it has), for a path of a rank.
std::uint32_t add_host_file(host_file_table &table, const std::string &path, file_rank rank);
// Whether file a is read before file b.
bool read_before(const host_file &a, const host_file &b);
void note_template_named(host_file_table &table, std::uint32_t index, std::string_view name);
// Forgets what a file's entries named and held, before they are read again.
void forget_file_entries(host_file_table &table, std::uint32_t index);

// The directory for host files put through the control socket: -H, else
// the service's state directory, else the configuration file's own.
extern const char *put_directory_option;
// The host directories of the configuration file, in the order read, with
// their ranks: its ".d" directory and the put directory when another.
struct host_directory {
    std::string path;
    file_rank rank;
};
std::vector<host_directory> host_directories();
std::string put_directory();
// Names a directory file may not have: hidden, backups, package leftovers
// and temporary files.
bool skipped_host_file_name(std::string_view name);
// The names of the files of a directory that are read, in order; false when
// it exists but cannot be read (errno set), true with none when it does not
// exist.
bool list_host_files(const std::string &directory, std::vector<std::string> *names);
// Whether the directory can be listed, or does not exist (errno set when not).
bool host_directory_readable(const std::string &directory);
// A host file (or the configuration file) opened to be read: without
// blocking, since a FIFO in its place would hold the open until a writer
// came; regular files only. Null otherwise, with errno set (EISDIR for a
// directory, EINVAL for anything else that is not a regular file).
std::FILE *open_host_file(const char *path, file_stamp *stamp);
