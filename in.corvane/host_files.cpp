/*
 * Keeps the table of files a database is read from, and finds, filters and opens those files. A
 * file is known by its index, which by_path maps from its path and which outlives the file's
 * removal. The counts in template_namers are derived from the templates_named lists, so the two
 * change together, in note_template_named and forget_file_entries. host_directories and the sorted
 * list_host_files yield files in the order that read_before states for any two of them.
 * open_host_file gives the stamp that same_stamp later compares to tell whether a file has
 * changed.
 */
#include "host_files.h"

#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

const char *put_directory_option = nullptr;

file_stamp stamp_of(const struct stat &status)
{
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool same_stamp(const file_stamp &a, const file_stamp &b)
{
    // The inode tells a file renamed into place from the old one, even at the same size and time.
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

std::uint32_t add_host_file(host_file_table &table, const std::string &path, file_rank rank)
{
    // A path seen before keeps its index and the rank it was first given; a file that had gone is
    // simply marked present again.
    if (const auto it = table.by_path.find(path); it != table.by_path.end()) {
        host_file &file = table.files[it->second];
        file.gone = false;
        return it->second;
    }
    host_file file;
    file.path = path;
    const std::size_t slash = path.rfind('/');
    file.name = slash == std::string::npos ? path : path.substr(slash + 1);
    file.rank = rank;
    // This may move the whole vector, so a host_file reference or pointer taken before the call
    // must not be used after it.
    table.files.push_back(std::move(file));
    const auto index = static_cast<std::uint32_t>(table.files.size() - 1);
    table.by_path[path] = index;
    return index;
}

bool read_before(const host_file &a, const host_file &b)
{
    if (a.rank != b.rank)
        return a.rank < b.rank;
    // Compared byte by byte, as list_host_files sorts: "10" comes before "9".
    return a.name < b.name;
}

void note_template_named(host_file_table &table, std::uint32_t index, std::string_view name)
{
    std::vector<std::string> &named = table.files[index].templates_named;
    // A name counts once for each file, however many entries use it; named_by_others in
    // hostdir.cpp relies on this when it leaves out the file's own share.
    if (std::find(named.begin(), named.end(), name) != named.end())
        return;
    named.emplace_back(name);
    table.template_namers[named.back()]++;
}

void forget_file_entries(host_file_table &table, std::uint32_t index)
{
    host_file &file = table.files[index];
    // The counts are taken back from the list, so this must run before the list is cleared. A name
    // nobody uses any more leaves the map.
    for (const std::string &name : file.templates_named) {
        const auto it = table.template_namers.find(name);
        if (it != table.template_namers.end() && --it->second == 0)
            table.template_namers.erase(it);
    }
    file.templates_named.clear();
    // Only the pointers are dropped. change_host_file unstores the entries themselves first,
    // working from its own copy of the list for the old ones.
    file.entries.clear();
    file.hosts_read = 0;
    file.lends_templates = file.shadows = file.needs_whole_reload = false;
}

std::string put_directory()
{
    if (put_directory_option && put_directory_option[0])
        return put_directory_option;
    // systemd gives the service a directory it may write; /etc it may not.
    if (const char *state = std::getenv("STATE_DIRECTORY"); state && state[0] && state[0] == '/') {
        // The variable may list several directories with colons between them, and the first is
        // taken: "/a:/b" gives "/a/hosts.d".
        std::string first = state;
        if (const std::size_t colon = first.find(':'); colon != std::string::npos)
            first.resize(colon);
        return first + "/hosts.d";
    }
    return std::string(bootptab_path) + ".d";
}

std::vector<host_directory> host_directories()
{
    std::vector<host_directory> directories;
    directories.push_back({std::string(bootptab_path) + ".d", file_rank::config_dir});
    std::string put = put_directory();
    // When both are the same path it is listed once, under the configuration rank, so its files
    // are not read twice.
    if (put != directories.front().path)
        directories.push_back({std::move(put), file_rank::put_dir});
    return directories;
}

bool skipped_host_file_name(std::string_view name)
{
    // The leading dot also covers the "." and ".." that readdir returns.
    if (name.empty() || name.front() == '.')
        return true;
    // The length is tested first, as the subtraction would wrap round for a name shorter than the
    // ending.
    for (std::string_view ending : {"~", ".dpkg-old", ".dpkg-new", ".dpkg-dist", ".tmp"})
        if (name.size() >= ending.size() && name.substr(name.size() - ending.size()) == ending)
            return true;
    return false;
}

bool list_host_files(const std::string &directory, std::vector<std::string> *names)
{
    names->clear();
    DIR *dir = opendir(directory.c_str());
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // starts at zero.
    errno = 0;
    // Links and entries of unknown type are kept, since either may turn out to be a regular file
    // when opened.
    while (const dirent *item = readdir(dir)) {
        if (skipped_host_file_name(item->d_name))
            continue;
        // Only what is a regular file now; the open checks again.
        if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN && item->d_type != DT_LNK)
            continue;
        names->emplace_back(item->d_name);
    }
    // Saved at once, because closedir and the sort may change errno before the caller sees it.
    const int error = errno;
    closedir(dir);
    std::sort(names->begin(), names->end());
    errno = error;
    return error == 0;
}

bool host_directory_readable(const std::string &directory)
{
    DIR *dir = opendir(directory.c_str());
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR;
    closedir(dir);
    return true;
}

std::FILE *open_host_file(const char *path, file_stamp *stamp)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status{};
    // A successful fstat leaves errno at zero, so a zero below means the file was refused for its
    // type.
    errno = 0;
    if (fstat(fd, &status) < 0 || !S_ISREG(status.st_mode)) {
        const int error = errno ? errno : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = error;
        return nullptr;
    }
    // Reads of a regular file never wait; the stream is an ordinary one.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // From here the stream owns the descriptor and fclose closes both; when fdopen fails the
    // descriptor must still be closed here.
    std::FILE *stream = fdopen(fd, "r");
    if (!stream) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    // Taken from the open descriptor, so it describes the file being read even if another has
    // since been renamed over the path.
    if (stamp)
        *stamp = stamp_of(status);
    return stream;
}
