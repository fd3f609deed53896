#include "dumptab.h"

#include "clock.h"
#include "hash.h"
#include "hwaddr.h"
#include "netboot.h"
#include "patchlevel.h"
#include "readfile.h"
#include "rfc1048.h"
#include "report.h"
#include "settings.h"
#include "unknown.h"
#include "wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

const char dump_legend[] =
    "#\n"
    "# Legend:\t(see bootptab.5)\n"
    "#\tfirst field -- hostname (not indented)\n"
    "#\tbc -- boot files by client architecture and class\n"
    "#\tbf -- bootfile\n"
    "#\tbs -- bootfile size in 512-octet blocks\n"
    "#\tcs -- cookie servers\n"
    "#\tdf -- dump file name\n"
    "#\tdn -- domain name\n"
    "#\tds -- domain name servers\n"
    "#\tef -- extension file\n"
    "#\tgw -- gateways\n"
    "#\tha -- hardware address\n"
    "#\thd -- home directory for bootfiles\n"
    "#\thn -- host name set for client\n"
    "#\tht -- hardware type\n"
    "#\tim -- impress servers\n"
    "#\tip -- host IP address\n"
    "#\tlg -- log servers\n"
    "#\tlp -- LPR servers\n"
    "#\tns -- IEN-116 name servers\n"
    "#\tra -- reply address override\n"
    "#\trl -- resource location protocol servers\n"
    "#\trp -- root path\n"
    "#\tsa -- boot server address\n"
    "#\tsm -- subnet mask\n"
    "#\tsw -- swap server\n"
    "#\ttc -- template host (points to similar host entry)\n"
    "#\ttd -- TFTP directory\n"
    "#\tto -- time offset (seconds)\n"
    "#\tts -- time servers\n"
    "#\tvm -- vendor magic number\n"
    "#\tTn -- generic option tag n\n"
    "\n";
static_assert(sizeof dump_legend - 1 == legend_length);

namespace {

// Each field goes on a line of its own, continued from the one before.
constexpr const char field_start[] = "\\\n\t:";

void write_dotted(std::FILE *stream, in_addr_t address)
{
    const auto *octet = reinterpret_cast<const std::uint8_t *>(&address);
    std::fprintf(stream, "%u.%u.%u.%u", octet[0], octet[1], octet[2], octet[3]);
}

// Characters the reader would take as syntax inside a value: the field end,
// quotes, escapes and the line end.
bool needs_quoting(std::string_view text)
{
    return text.find_first_of(":\"\\\n") != std::string_view::npos;
}

// Writes a stored text so that the reader gives it back unchanged. Ordinary
// texts go out as they are; one holding reader syntax goes inside quotes with
// its quotes and backslashes escaped twice, because the entry cutter and then
// the value reader each take one level of escapes away.
void write_text(std::FILE *stream, const char *text, bool starts_line)
{
    std::string_view view = text;
    bool quote = needs_quoting(view);
    // At the start of a line the cutter drops blanks and takes '#' for a
    // comment; an entry name beginning so is kept by quoting it.
    if (starts_line && !view.empty() &&
        (view.front() == '#' || view.front() == ' ' || view.front() == '\t' ||
         view.front() == '\v' || view.front() == '\f' || view.front() == '\r'))
        quote = true;
    if (!quote) {
        std::fputs(text, stream);
        return;
    }
    std::fputc('"', stream);
    for (char c : view) {
        if (c == '"' || c == '\\')
            std::fputs("\\\\\\", stream);
        std::fputc(c, stream);
    }
    std::fputc('"', stream);
}

void write_string_field(std::FILE *stream, const char *symbol, const shared_string *value)
{
    std::fprintf(stream, "%s%s=", field_start, symbol);
    if (value)
        write_text(stream, value->text, false);
    std::fputc(':', stream);
}

void write_list_field(std::FILE *stream, const char *symbol, const in_addr_list *list)
{
    std::fprintf(stream, "%s%s=", field_start, symbol);
    dump_address_list(stream, list);
    std::fputc(':', stream);
}

void write_address_field(std::FILE *stream, const char *symbol, in_addr_t address)
{
    std::fprintf(stream, "%s%s=", field_start, symbol);
    write_dotted(stream, address);
    std::fputc(':', stream);
}

// bc=: the rules in their order, as they were written.
void write_rules_field(std::FILE *stream, const char *symbol, const shared_bindata *rules)
{
    std::string text;
    std::size_t offset = 0;
    boot_rule rule;
    while (next_boot_rule(rules, &offset, &rule)) {
        if (!text.empty())
            text += ", ";
        text.append(rule.selector).append("=").append(rule.file);
        if (rule.has_server) {
            char dotted[INET_ADDRSTRLEN];
            in_addr server{rule.server};
            inet_ntop(AF_INET, &server, dotted, sizeof dotted);
            text.append("@").append(dotted);
        }
    }
    std::fprintf(stream, "%s%s=", field_start, symbol);
    write_text(stream, text.c_str(), false);
    std::fputc(':', stream);
}

bool same_magic(const std::uint8_t (&a)[4], const std::uint8_t (&b)[4])
{
    return std::memcmp(a, b, sizeof a) == 0;
}

// A dump that could not be made is reported on standard error at the
// debug levels that show reports, and in the system log at every level.
void report_open_failure(const char *path, const char *reason)
{
    log_report(3, "error opening \"%s\": %s", path, reason);
    system_log(LOG_ERR, "error opening \"%s\": %s", path, reason);
}

void report_write_failure(const char *path, const char *reason)
{
    log_report(3, "error writing \"%s\": %s", path, reason);
    system_log(LOG_ERR, "error writing \"%s\": %s", path, reason);
}

}  // namespace

void dump_address_list(std::FILE *stream, const in_addr_list *list)
{
    if (!list)
        return;
    for (std::uint32_t i = 0; i < list->addrcount; i++) {
        if (i)
            std::fputs(", ", stream);
        write_dotted(stream, list->addr[i]);
    }
}

void dump_generic(std::FILE *stream, const shared_bindata *block)
{
    if (!block)
        return;
    const std::uint8_t *data = block->data;
    const std::size_t length = block->length;
    std::size_t i = 0;
    while (i < length) {
        std::uint8_t tag = data[i];
        if (tag == tag_pad) {
            i++;
            continue;
        }
        if (tag == tag_end)
            break;
        // A missing length octet runs past the end as much as missing data.
        if (i + 1 >= length || i + 2 + data[i + 1] > length) {
            std::fputs(" #junk in generic! :", stream);
            return;
        }
        std::size_t count = data[i + 1];
        std::fprintf(stream, "%sT%d=", field_start, tag);
        for (std::size_t k = 0; k < count; k++)
            std::fprintf(stream, k ? ".%02X" : "%02X", data[i + 2 + k]);
        std::fputc(':', stream);
        i += 2 + count;
    }
}

namespace {

void write_magic(std::FILE *stream, const std::uint8_t (&magic)[4])
{
    if (same_magic(magic, vm_rfc1048))
        std::fputs("rfc1048", stream);
    else if (same_magic(magic, vm_zor))
        std::fputs("zor", stream);
    else
        std::fprintf(stream, "%u.%u.%u.%u", magic[0], magic[1], magic[2], magic[3]);
}

// The hardware address goes on the type's line, for it is read by the type.
void write_hw_pair(std::FILE *stream, const host_entry *entry)
{
    std::fprintf(stream, "%sht=%u:", field_start, static_cast<unsigned>(entry->hw_type));
    if (!has(entry, F_hw_addr))
        return;
    const hw_info_row *row = hw_info_for(entry->hw_type);
    int length = row ? row->addr_len : 0;
    const char *text = hw_addr_text(entry->hw_addr, length);
    // Octets that all begin with a letter (AB.CD.EF...) would read back as a
    // host name; the 0x prefix keeps them an address.
    std::fprintf(stream, "ha=%s%s:", is_host_name(text) ? "0x" : "", text);
}

void dump_field(std::FILE *stream, const host_entry *entry, const host_field &row)
{
    if (row.dump == dump_format::name) {
        if (entry->host_name)
            write_text(stream, entry->host_name->text, true);
        else
            std::fputc('?', stream);
        std::fputc(':', stream);
        return;
    }
    if (row.dump == dump_format::none || !has(entry, row.flag))
        return;
    switch (row.dump) {
    case dump_format::text:
        write_string_field(stream, row.symbol, entry->values->*row.string);
        break;
    case dump_format::list:
        write_list_field(stream, row.symbol, entry->values->*row.list);
        break;
    case dump_format::dotted:
        write_address_field(stream, row.symbol, field_address(entry, row));
        break;
    case dump_format::boot_size:
        if (has(entry, row.follows))
            std::fprintf(stream, "%s%s=auto:", field_start, row.symbol);
        else
            // bs= takes no sign, so a size past 2^31 blocks is written as the
            // unsigned number it was read as.
            std::fprintf(stream, "%s%s=%u:", field_start, row.symbol,
                         static_cast<unsigned>(entry->values->*row.number));
        break;
    case dump_format::bare:
        if (has(entry, row.follows))
            std::fprintf(stream, "%s%s:", field_start, row.symbol);
        break;
    case dump_format::hw_pair:
        write_hw_pair(stream, entry);
        break;
    case dump_format::number:
        std::fprintf(stream, "%s%s=%ld:", field_start, row.symbol,
                     static_cast<long>(entry->values->*row.number));
        break;
    case dump_format::magic:
        std::fprintf(stream, "%s%s=", field_start, row.symbol);
        write_magic(stream, entry->values->*row.magic);
        std::fputc(':', stream);
        break;
    case dump_format::options:
        dump_generic(stream, entry->values->*row.block);
        break;
    case dump_format::rules:
        write_rules_field(stream, row.symbol, entry->values->*row.block);
        break;
    case dump_format::none:
    case dump_format::name:
        break;
    }
}

}  // namespace

void dump_entry(std::FILE *stream, const host_entry *entry)
{
    if (!entry)
        return;
    for (const host_field &row : host_fields)
        dump_field(stream, entry, row);
}

int write_dump_stream(std::FILE *stream, const char *path)
{
    std::time_t now = std::time(nullptr);
    const char *when = std::ctime(&now);
    std::fprintf(stream, "\n# %s %s.%d\n", progname, dump_version, patch_level);
    std::fprintf(stream, "# %s: dump of bootp server database.\n", path);
    std::fprintf(stream, "# Dump taken %s", when ? when : "?\n");
    std::fwrite(dump_legend, 1, legend_length, stream);

    int count = 0;
    hash_table *names = thread_database().table.name_index;
    if (!names)
        return count;
    for (void *member = hash_Begin(names); member; member = hash_Advance(names)) {
        dump_entry(stream, static_cast<const host_entry *>(member));
        std::fputc('\n', stream);
        count++;
    }
    return count;
}

namespace {

// Room for the dump path and the temporary file's suffix.
constexpr std::size_t dump_name_size = 4096;
constexpr char temp_suffix[] = ".XXXXXX";
constexpr int temp_attempts = 64;

// Why the file now at path may not be replaced by a dump, or nullptr; a
// missing file may be made. Only a plain file of the daemon's own user with
// one link is ever replaced.
const char *replace_refusal(const char *path)
{
    struct stat status;
    if (lstat(path, &status) < 0)
        return errno == ENOENT ? nullptr : errno_text();
    if (S_ISLNK(status.st_mode))
        return "is a symbolic link";
    if (S_ISDIR(status.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(status.st_mode))
        return "not a regular file";
    if (status.st_nlink > 1)
        return "has more than one link";
    if (status.st_uid != geteuid())
        return "belongs to another user";
    return nullptr;
}

// The dump shows what the configuration file holds, so it is made no more
// open than that file (and never executable); 0600 when the file's bits
// cannot be read.
mode_t dump_file_mode()
{
    struct stat status;
    if (stat(bootptab_path, &status) < 0)
        return S_IRUSR | S_IWUSR;
    return status.st_mode & (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
}

// A new file beside path, made with O_EXCL under a name nobody can have
// planted in time; its name is left in name. -1 with errno on failure.
int make_temp_beside(const char *path, char *name, std::size_t size)
{
    const mode_t mode = dump_file_mode();
    int n = std::snprintf(name, size, "%s%s", path, temp_suffix);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char *letters = name + n - (sizeof temp_suffix - 2);
    static constexpr char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < temp_attempts; attempt++) {
        unsigned char noise[sizeof temp_suffix - 2];
        if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
            return -1;
        for (std::size_t i = 0; i < sizeof noise; i++)
            letters[i] = alphabet[noise[i] % (sizeof alphabet - 1)];
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes a file with write_body as the dump is written, and returns what
// write_body returned; -1 when the file was not written (reported).
template <typename Body> long write_replacing(const char *path, Body write_body)
{
    // The daemon runs as root and the dump usually lives in a directory that
    // anyone may write to. The dump is written to a new file of its own and
    // renamed over the path only when complete, so no reader sees half a
    // dump and no file planted there (a link, a FIFO, another user's file)
    // is ever written into.
    if (const char *refusal = replace_refusal(path)) {
        report_open_failure(path, refusal);
        return -1;
    }
    char temp_name[dump_name_size];
    int fd = make_temp_beside(path, temp_name, sizeof temp_name);
    if (fd < 0) {
        report_open_failure(path, errno_text());
        return -1;
    }
    std::FILE *stream = fdopen(fd, "w");
    if (!stream) {
        int error = errno;
        close(fd);
        unlink(temp_name);
        errno = error;
        report_open_failure(path, errno_text());
        return -1;
    }

    const long count = write_body(stream);

    // A full disk must not pass for a complete dump.
    bool failed = std::fflush(stream) != 0 || std::ferror(stream) != 0 || fsync(fd) < 0;
    int error = failed ? errno : 0;
    if (std::fclose(stream) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (failed) {
        unlink(temp_name);
        errno = error;
        report_write_failure(path, errno_text());
        return -1;
    }
    // What stands at the path may have changed while the dump was written.
    const char *refusal = replace_refusal(path);
    if (!refusal && rename(temp_name, path) < 0)
        refusal = errno_text();
    if (refusal) {
        unlink(temp_name);
        report_open_failure(path, refusal);
        return -1;
    }
    return count;
}

} // namespace

void write_dump(const char *path)
{
    const long count = write_replacing(
        path, [path](std::FILE *stream) { return write_dump_stream(stream, path); });
    if (count >= 0)
        log_report(6, "dumped %ld entries to \"%s\".", count, path);
}

void write_unknown_dump(const char *dump_path)
{
    char path[dump_name_size];
    const int n = std::snprintf(path, sizeof path, "%s%s", dump_path, unknown_dump_suffix);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        report_open_failure(dump_path, errno_text());
        return;
    }
    const std::int64_t now_ms = monotonic_ms();
    const std::int64_t now_wall = std::time(nullptr);
    const long count = write_replacing(path, [&](std::FILE *stream) {
        return static_cast<long>(write_unknown_stream(stream, now_ms, now_wall));
    });
    if (count >= 0)
        log_report(6, "dumped %ld unknown clients to \"%s\".", count, path);
}
