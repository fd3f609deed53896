#include "answer.h"

#include "readfile.h"
#include "report.h"
#include "settings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The reply being built; one at a time.
alignas(8) std::uint8_t reply_octets[request_buffer_size];

// A field's text: up to its first zero octet, never beyond the field.
std::string_view field_text(const char *field, std::size_t size)
{
    return {field, strnlen(field, size)};
}

// A name the client chose may be sized only when it stays below the
// current directory: relative, and no ".." component.
bool is_plain_relative(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    for (;;) {
        std::size_t slash = path.find('/');
        if (path.substr(0, slash) == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

// tftpdir/, homedir/ and the boot file into the file field, each part only
// when set and when it fits; the field always ends in a zero octet. A URL
// goes out as it is written.
void compose_boot_path(char *file, const host_entry *entry, std::string_view bootfile)
{
    std::size_t room = file_size;
    char *p = file;
    auto add_directory = [&](host_flags flag, const shared_string *directory) {
        if (!has(entry, flag) || !directory)
            return;
        std::size_t n = std::strlen(directory->text);
        if (n + 1 < room) {
            std::memcpy(p, directory->text, n);
            p[n] = '/';
            p += n + 1;
            room -= n + 1;
        }
    };
    if (!is_boot_url(bootfile)) {
        add_directory(F_tftpdir, entry->values->tftpdir);
        add_directory(F_homedir, entry->values->homedir);
    }
    std::size_t n = bootfile.size();
    if (n + 1 < room) {
        std::memcpy(p, bootfile.data(), n);
        p += n;
    }
    // Each part left at least one octet of room behind it.
    *p = '\0';
}

} // namespace

boot_answer choose_boot_answer(const checked_request &request, const host_entry *entry)
{
    boot_answer boot;
    if (!has(entry, F_boot_rules))
        return boot;
    const boot_client &who = request.boot;
    boot.by_rule = choose_boot_rule(entry->values->boot_rules, who, &boot.rule);
    boot.http = boot.by_rule && (who.classes & class_http) != 0;
    if (boot.by_rule && debug_level > 1)
        log_report(6, "boot file by bc= rule \"%.*s\"", static_cast<int>(boot.rule.selector.size()),
                   boot.rule.selector.data());
    return boot;
}

in_addr_t boot_server_for(const host_entry *entry, const boot_answer &boot, in_addr_t fallback)
{
    return boot.by_rule && boot.rule.has_server ? boot.rule.server
           : has(entry, F_boot_server)          ? entry->values->boot_server
                                                : fallback;
}

bootp_msg &begin_reply(const checked_request &request, in_addr_t yiaddr)
{
    std::memcpy(reply_octets, request.message, request.length);
    auto &reply = *reinterpret_cast<bootp_msg *>(reply_octets);
    const dhcp_request &dhcp = request.dhcp;
    if (dhcp.overload & overload_file)
        std::memset(reply.file, 0, file_size);
    if (dhcp.overload & overload_sname)
        std::memset(reply.sname, 0, sname_size);
    if (field_text(reply.sname, sname_size).empty()) {
        // A name of 64 characters or more is cut to leave its zero octet.
        std::size_t n = std::min(std::strlen(my_hostname), sname_size - 1);
        std::memcpy(reply.sname, my_hostname, n);
        reply.sname[n] = '\0';
    }
    reply.op = BOOTREPLY;
    reply.yiaddr = yiaddr;
    return reply;
}

int compose_boot_file(bootp_msg &reply, const host_entry *entry, const boot_answer &boot)
{
    bool composed = false;
    if (reply.file[0] == '\0' && boot.by_rule) {
        compose_boot_path(reply.file, entry, boot.rule.file);
        composed = true;
    } else if (reply.file[0] == '\0' && has(entry, F_bootfile) && entry->values->bootfile) {
        compose_boot_path(reply.file, entry, entry->values->bootfile->text);
        composed = true;
    }
    if (!has(entry, F_boot_size) || !has(entry, F_boot_size_auto))
        return 0;
    char path[file_size + 1];
    std::string_view file = field_text(reply.file, file_size);
    std::memcpy(path, file.data(), file.size());
    path[file.size()] = '\0';
    std::int32_t octets = 0;
    // A name the client chose is looked for in the boot tree alone: the
    // entry's td= or, failing it, the directory of -c.
    const char *tree =
        has(entry, F_tftpdir) && entry->values->tftpdir ? entry->values->tftpdir->text : start_directory;
    int sized = -1;
    if (composed)
        sized = file.empty() || is_boot_url(file) ? -1 : boot_file_octets(path, &octets);
    else if (is_plain_relative(file))
        sized = client_file_octets(tree, path, &octets);
    if (sized == 0)
        return octets;
    log_report(3, "can not determine boot file size for %s", entry_name(entry));
    return 0;
}

void report_vendor_magic(const bootp_msg &reply)
{
    if (debug_level > 1)
        log_report(6, "vendor magic field is %d.%d.%d.%d", reply.vend[0], reply.vend[1],
                   reply.vend[2], reply.vend[3]);
}

namespace {

bool searchable_by_all(const char *directory)
{
    struct stat status;
    return stat(directory, &status) == 0 && S_ISDIR(status.st_mode) &&
           (status.st_mode & S_IXOTH) != 0;
}

// Every directory of an absolute path, from "/" to the path itself.
bool each_directory_searchable(const char *absolute)
{
    char prefix[PATH_MAX];
    std::size_t length = std::strlen(absolute);
    if (absolute[0] != '/' || length >= sizeof prefix)
        return false;
    if (!searchable_by_all("/"))
        return false;
    for (std::size_t i = 1; i <= length; i++) {
        if (i < length && absolute[i] != '/')
            continue;
        if (absolute[i - 1] == '/')
            continue;  // "//" or the root itself
        std::memcpy(prefix, absolute, i);
        prefix[i] = '\0';
        if (!searchable_by_all(prefix))
            return false;
    }
    return true;
}

// A boot file is served to anyone who asks, so it is sized only when
// anyone could reach it: the directory and every one on the way to it, as
// written and as it resolves, may be searched by all.
bool directory_open_to_all(std::string_view directory)
{
    char absolute[PATH_MAX];
    std::size_t at = 0;
    if (directory.empty() || directory.front() != '/') {
        if (!getcwd(absolute, sizeof absolute))
            return false;
        at = std::strlen(absolute);
        if (at + 1 < sizeof absolute)
            absolute[at++] = '/';
    }
    if (at + directory.size() >= sizeof absolute)
        return false;
    std::memcpy(absolute + at, directory.data(), directory.size());
    absolute[at + directory.size()] = '\0';
    if (!each_directory_searchable(absolute))
        return false;
    char resolved[PATH_MAX];
    return realpath(absolute, resolved) && each_directory_searchable(resolved);
}

} // namespace

int boot_file_octets(const char *path, std::int32_t *size)
{
    std::string_view file(path);
    std::size_t slash = file.rfind('/');
    std::string_view directory = slash == std::string_view::npos ? "."
                                 : slash == 0                    ? "/"
                                                                 : file.substr(0, slash);
    if (!directory_open_to_all(directory))
        return -1;
    struct stat status;
    if (stat(path, &status) < 0 || (status.st_mode & S_IROTH) == 0)
        return -1;
    // A size beyond the 32-bit count is held at its largest value, not wrapped.
    *size = status.st_size > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(status.st_size);
    return 0;
}

int client_file_octets(const char *tree, const char *path, std::int32_t *size)
{
    if (!tree || tree[0] == '\0' || !path || path[0] == '\0')
        return -1;
    if (!directory_open_to_all(tree))
        return -1;
    // The client chose the name: it is resolved beneath the boot tree only,
    // a directory at a time, each of which all may search, and no link,
    // "..", absolute name or /proc link leads out of it. An O_PATH
    // descriptor never waits, not even on a FIFO.
    int fd = open(tree, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::string_view rest(path);
    char component[NAME_MAX + 1];
    for (;;) {
        std::size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        if (name.size() >= sizeof component) {
            close(fd);
            return -1;
        }
        std::memcpy(component, name.data(), name.size());
        component[name.size()] = '\0';
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
        if (name.empty())
            continue;
        int inner = static_cast<int>(syscall(SYS_openat2, fd, component, &how, sizeof how));
        close(fd);
        struct stat status;
        if (inner < 0)
            return -1;
        if (fstat(inner, &status) < 0 || !S_ISDIR(status.st_mode) ||
            (status.st_mode & S_IXOTH) == 0) {
            close(inner);
            return -1;
        }
        fd = inner;
    }
    int directory_fd = fd;
    fd = static_cast<int>(syscall(SYS_openat2, directory_fd, component, &how, sizeof how));
    close(directory_fd);
    if (fd < 0)
        return -1;
    struct stat status;
    int result = fstat(fd, &status);
    close(fd);
    if (result < 0 || !S_ISREG(status.st_mode) || (status.st_mode & S_IROTH) == 0)
        return -1;
    *size = status.st_size > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(status.st_size);
    return 0;
}
