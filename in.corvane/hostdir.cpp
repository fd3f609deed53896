#include "hostdir.h"

#include "clock.h"
#include "interning.h"
#include "load_figures.h"
#include "loader.h"
#include "readfile.h"
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

void (*whole_reload_hook)() = nullptr;

namespace {

// The file being read again, for the check of each of its entries.
thread_local std::uint32_t changing_file = 0;

bool after_changing(const host_entry *other)
{
    const host_file_table &files = database_files();
    return other && other->source != changing_file &&
           read_before(files.files[changing_file], files.files[other->source]);
}

// Whether an entry of another file names `name` after tc=.
bool named_by_others(std::string_view name)
{
    const host_file_table &files = database_files();
    const auto it = files.template_namers.find(std::string(name));
    if (it == files.template_namers.end())
        return false;
    const std::vector<std::string> &own = files.files[changing_file].templates_named;
    const bool by_own = std::find(own.begin(), own.end(), name) != own.end();
    return it->second > (by_own ? 1u : 0u);
}

// Whether a key of the entry is held by an entry of a file read after the
// changing one: that one is the newest of the key and a whole reload would
// keep it so.
bool key_held_later(const host_entry *entry)
{
    if (has(entry, F_hw_type) && has(entry, F_hw_addr) && hw_info_for(entry->hw_type) &&
        after_changing(newest_by_hw_key(entry->hw_type, entry->hw_addr)))
        return true;
    if (has(entry, F_ip_addr) && after_changing(newest_by_ip_key(entry->ip_addr)))
        return true;
    return after_changing(newest_by_name_key(entry->host_name->text));
}

bool entry_reads_in_place(host_entry *entry, const std::vector<const host_entry *> &taken)
{
    const char *name = entry->host_name->text;
    if (is_subnet_entry(entry) || has(entry, port_flags))
        return false;
    if (is_host_name(name) && !has(entry, F_ip_addr))
        return false;  // the resolver's: a whole reload asks for it
    for (const host_entry *from : taken)
        if (after_changing(from))
            return false;
    return !key_held_later(entry) && !named_by_others(name);
}

file_rank rank_of(const std::string &path)
{
    for (const host_directory &directory : host_directories())
        if (path.size() > directory.path.size() && path.compare(0, directory.path.size(), directory.path) == 0 &&
            path[directory.path.size()] == '/')
            return directory.rank;
    return file_rank::config_dir;
}

}  // namespace

file_change change_host_file(const std::string &path, std::FILE *text)
{
    host_file_table &files = database_files();
    const auto known = files.by_path.find(path);
    const bool had = known != files.by_path.end() && !files.files[known->second].gone;
    file_stamp stamp{};
    std::FILE *stream = text;
    if (!stream) {
        stream = open_host_file(path.c_str(), &stamp);
        if (!stream && errno != ENOENT && errno != EISDIR && errno != EINVAL) {
            log_report(3, "error opening \"%s\": %s", path.c_str(), errno_text());
            return file_change::none;
        }
        if (stream && had && same_stamp(files.files[known->second].stamp, stamp)) {
            std::fclose(stream);
            return file_change::none;
        }
    }
    if (!stream && !had)
        return file_change::none;
    const std::uint32_t index = had ? known->second : add_host_file(files, path, rank_of(path));
    changing_file = index;
    host_file saved = files.files[index];
    auto give_up = [&] {
        if (stream && !text)
            std::fclose(stream);
        if (!had)
            files.files[index].gone = true;
        return file_change::whole_reload;
    };
    if (had) {
        if (saved.lends_templates || saved.shadows || saved.needs_whole_reload)
            return give_up();
        for (const host_entry *entry : saved.entries)
            if (key_held_later(entry) || named_by_others(entry->host_name->text))
                return give_up();
    }

    const std::int64_t began = monotonic_us();
    const int refused_before = thread_database().table.entries_refused;
    const unsigned long warnings_before = reports_made(report_kind::warning);
    // The old entries leave, held by a link of ours until the new ones are in.
    for (host_entry *entry : saved.entries) {
        entry->linkcount++;
        unstore_entry(entry);
    }
    thread_database().table.hosts_read -= saved.hosts_read;
    forget_file_entries(files, index);
    bool whole = true;
    if (stream) {
        begin_interning();
        whole = read_file_entries(stream, index, entry_reads_in_place);
        end_interning();
        if (!text)
            std::fclose(stream);
    }
    if (!whole) {
        // Back as it was: the new entries out, the old ones in again.
        for (host_entry *entry : files.files[index].entries) {
            entry->linkcount++;
            unstore_entry(entry);
            release_host(entry);
        }
        thread_database().table.hosts_read += saved.hosts_read - files.files[index].hosts_read;
        forget_file_entries(files, index);
        for (host_entry *entry : saved.entries)
            store_entry_again(entry);
        for (const std::string &name : saved.templates_named)
            note_template_named(files, index, name);
        host_file &file = files.files[index];
        file.entries = saved.entries;
        file.hosts_read = saved.hosts_read;
        file.gone = !had;
        for (host_entry *entry : saved.entries)
            release_host(entry);
        return file_change::whole_reload;
    }
    for (host_entry *entry : saved.entries)
        release_host(entry);
    host_file &file = files.files[index];
    file.gone = !stream;
    if (!text)
        file.stamp = stamp;
    thread_database().scan_file = 0;
    renumber_database();
    note_load(load_kind::incremental, static_cast<double>(monotonic_us() - began) / 1e6,
              thread_database().table.entries_refused - refused_before,
              static_cast<int>(reports_made(report_kind::warning) - warnings_before), true);
    if (debug_level > 0) {
        if (file.gone)
            log_report(6, "removed %zu entries of \"%s\"", saved.entries.size(), path.c_str());
        else
            log_report(6, "read %zu entries from \"%s\"", file.entries.size(), path.c_str());
    }
    return file_change::applied;
}

file_change restore_host_file(const std::string &path)
{
    host_file_table &files = database_files();
    if (const auto it = files.by_path.find(path); it != files.by_path.end())
        files.files[it->second].stamp = {};
    return change_host_file(path, nullptr);
}

void note_host_file_written(const std::string &path)
{
    host_file_table &files = database_files();
    struct stat status;
    if (const auto it = files.by_path.find(path); it != files.by_path.end() && stat(path.c_str(), &status) == 0)
        files.files[it->second].stamp = stamp_of(status);
}

namespace {

// inotify's watches: each host directory, or its parent while it does not
// exist (to see it made).
struct watched_directory {
    std::string path;
    int watch = -1;         // on the directory itself
    int parent_watch = -1;  // on its parent, while it is missing
};
int watch_fd = -1;
std::vector<watched_directory> watched;
// Files changed while a load was under way: looked at again once its table
// is in place (those it read already are then unchanged).
std::set<std::string> waiting;

constexpr std::uint32_t file_events =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB |
    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t parent_events = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

std::string parent_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void watch_directory(watched_directory &directory)
{
    directory.watch = inotify_add_watch(watch_fd, directory.path.c_str(), file_events);
    if (directory.watch >= 0) {
        if (directory.parent_watch >= 0)
            inotify_rm_watch(watch_fd, directory.parent_watch);
        directory.parent_watch = -1;
        return;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        log_report(3, "can not watch host directory \"%s\": %s", directory.path.c_str(), errno_text());
        return;
    }
    if (directory.parent_watch < 0)
        directory.parent_watch = inotify_add_watch(watch_fd, parent_of(directory.path).c_str(), parent_events);
}

void change_or_reload(const std::string &path)
{
    if (load_under_way()) {
        waiting.insert(path);
        return;
    }
    if (change_host_file(path, nullptr) == file_change::whole_reload && whole_reload_hook)
        whole_reload_hook();
}

// Every file of a directory as it is now, and every known file of it that
// is gone: for a directory that appeared or went.
void change_directory(const std::string &directory)
{
    std::vector<std::string> paths;
    for (const host_file &file : database_files().files)
        if (!file.gone && parent_of(file.path) == directory)
            paths.push_back(file.path);
    std::vector<std::string> names;
    if (list_host_files(directory, &names))
        for (const std::string &name : names)
            paths.push_back(directory + "/" + name);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    for (const std::string &path : paths)
        change_or_reload(path);
}

}  // namespace

void start_host_watch()
{
    if (watch_fd >= 0)
        return;
    watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0) {
        log_report(3, "inotify: %s: host directories are read only on a reload", errno_text());
        return;
    }
    for (const host_directory &directory : host_directories()) {
        watched.push_back({directory.path});
        watch_directory(watched.back());
    }
}

int host_watch_fd()
{
    return watch_fd;
}

void take_host_changes()
{
    // One read a turn of the loop, of a few events: a thousand files copied
    // at once are taken a few at a time between batches of requests (and a
    // queue that overflows meanwhile is one whole reload).
    alignas(inotify_event) char events[host_events_per_read * (sizeof(inotify_event) + NAME_MAX + 1)];
    {
        const ssize_t got = read(watch_fd, events, sizeof events);
        if (got <= 0)
            return;
        for (const char *at = events; at + sizeof(inotify_event) <= events + got;) {
            inotify_event event;
            std::memcpy(&event, at, sizeof event);
            const char *name = at + sizeof(inotify_event);
            at += sizeof(inotify_event) + event.len;
            if (at > events + got)
                break;
            const std::string_view file_name =
                event.len ? std::string_view(name, strnlen(name, event.len)) : std::string_view();
            if (event.mask & IN_Q_OVERFLOW) {
                // Changes were lost: only reading all again is sure.
                if (whole_reload_hook)
                    whole_reload_hook();
                continue;
            }
            for (watched_directory &directory : watched) {
                if (event.wd == directory.parent_watch && !file_name.empty() &&
                    parent_of(directory.path) + "/" + std::string(file_name) == directory.path) {
                    watch_directory(directory);
                    change_directory(directory.path);
                } else if (event.wd == directory.watch) {
                    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        // A directory moved away keeps its watch: given up,
                        // it ends as a removed one does, with IN_IGNORED.
                        if (event.mask & IN_MOVE_SELF)
                            inotify_rm_watch(watch_fd, directory.watch);
                        if (event.mask & IN_IGNORED) {
                            directory.watch = -1;
                            watch_directory(directory);
                            change_directory(directory.path);
                        }
                    } else if (!file_name.empty() && !skipped_host_file_name(file_name)) {
                        change_or_reload(directory.path + "/" + std::string(file_name));
                    }
                }
            }
        }
    }
}

void take_waiting_host_changes()
{
    if (waiting.empty() || load_under_way())
        return;
    const std::vector<std::string> paths(waiting.begin(), waiting.end());
    waiting.clear();
    for (const std::string &path : paths)
        change_or_reload(path);
}
