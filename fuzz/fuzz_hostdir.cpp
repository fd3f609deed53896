// The host directory changed one file at a time: each input is a series of
// writes, renames over and removals of a few host files whose texts come
// from the input, each read in place; after every change the table must be
// the one a whole reload of the same files gives.
//
// Commands, one octet after another:
//   0 k n text   file k % 6 is written with the next n octets
//   1 k n text   the same text is written beside it and renamed over it
//   2 k          file k % 6 is removed
#include "dumptab.h"
#include "hash.h"
#include "hostdir.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"
#include "settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string top;
std::string main_path;

const char main_text[] = ".t:sm=255.255.255.0:gw=10.0.0.1:bf=boot:\n"
                         "alpha:tc=.t:ht=1:ha=020000000001:ip=10.0.0.1:\n"
                         "beta:tc=.t:ht=1:ha=020000000002:ip=10.0.0.2:\n";

std::string where(const host_entry *entry)
{
    return entry ? std::string(entry_file(entry)) + ":" + std::to_string(entry->line) : "-";
}

// The dump's records and what each key of every entry finds, sorted: the
// chains hold entries in the order they were stored, which differs.
std::string snapshot()
{
    char *out = nullptr;
    std::size_t out_size = 0;
    std::FILE *stream = open_memstream(&out, &out_size);
    write_dump_stream(stream, "fuzz.dump");
    std::fclose(stream);
    std::string dump(out, out_size);
    std::free(out);
    std::vector<std::string> rows;
    for (std::size_t at = dump.find("#\n# Legend:"); at < dump.size();) {
        std::size_t end = dump.find('\n', at);
        if (end == std::string::npos)
            end = dump.size();
        rows.push_back(dump.substr(at, end - at));
        at = end + 1;
    }
    hash_table *names = thread_database().table.name_index;
    for (void *m = hash_Begin(names); m; m = hash_Advance(names)) {
        const auto *e = static_cast<const host_entry *>(m);
        std::string row = where(e) + " " + e->host_name->text;
        if (has(e, F_hw_type) && has(e, F_hw_addr))
            row += " hw " + where(find_by_hw(e->hw_type, e->hw_addr));
        if (has(e, F_ip_addr))
            row += " ip " + where(find_by_ip(e->ip_addr));
        rows.push_back(row + " name " + where(find_by_name(e->host_name->text)));
    }
    std::sort(rows.begin(), rows.end());
    std::string text = std::to_string(thread_database().table.entries_read) + " " +
                       std::to_string(thread_database().table.hosts_read) + "\n";
    for (const std::string &row : rows)
        text += row + "\n";
    return text;
}

void write_file(const std::string &path, const std::uint8_t *text, std::size_t size)
{
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (!out)
        std::abort();
    std::fwrite(text, 1, size, out);
    std::fclose(out);
}

void empty_directory()
{
    for (int k = 0; k < 6; k++)
        unlink((top + "/bootptab.d/f" + std::to_string(k)).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    progname = "corvane";
    debug_level = 0;
    log_report_stderr(0);
    // Names are asked of a loopback port where nothing listens.
    resolver_use_servers("127.0.0.1:1");
    char name[] = "/tmp/corvane-fuzz-hostdir-XXXXXX";
    if (!mkdtemp(name))
        std::abort();
    top = name;
    main_path = top + "/bootptab";
    write_file(main_path, reinterpret_cast<const std::uint8_t *>(main_text), sizeof main_text - 1);
    if (mkdir((top + "/bootptab.d").c_str(), 0755) < 0)
        std::abort();
    bootptab_path = main_path.c_str();
    read_host_directories = true;
    std::atexit([] {
        empty_directory();
        rmdir((top + "/bootptab.d").c_str());
        unlink(main_path.c_str());
        rmdir(top.c_str());
    });
    make_indexes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    empty_directory();
    reload_database(1);
    std::size_t at = 0;
    for (int steps = 0; at + 2 <= size && steps < 16; steps++) {
        const std::uint8_t command = data[at] % 3;
        const std::string path = top + "/bootptab.d/f" + std::to_string(data[at + 1] % 6);
        at += 2;
        if (command == 2) {
            unlink(path.c_str());
        } else {
            const std::size_t length = at < size ? std::min<std::size_t>(data[at], size - at - 1) : 0;
            const std::uint8_t *text = data + at + 1;
            at += 1 + length;
            if (command == 0) {
                write_file(path, text, length);
            } else {
                const std::string temporary = top + "/bootptab.d/.f.tmp";
                write_file(temporary, text, length);
                if (rename(temporary.c_str(), path.c_str()) < 0)
                    std::abort();
            }
        }
        // Two writes within a clock tick look alike but for their size: the
        // stamp is forgotten, as the inotify event says the file changed.
        if (restore_host_file(path) == file_change::whole_reload)
            reload_database(1);
        const std::string in_place = snapshot();
        reload_database(1);
        const std::string whole = snapshot();
        if (in_place != whole) {
            std::fprintf(stderr, "read in place:\n%s--- a whole reload:\n%s", in_place.c_str(), whole.c_str());
            std::abort();
        }
    }
    return 0;
}
