// The host database: the thread's tables, handed between threads whole,
// the lookups of request processing, and the loading of the configuration
// file into them.

#include "readfile.h"

#include "clock.h"
#include "hash.h"
#include "hwaddr.h"
#include "load_figures.h"
#include "lookup.h"
#include "pool.h"
#include "report.h"
#include "settings.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

entry_stored_fn entry_stored_hook = nullptr;

time_t bootptab_mtime = 0;
file_stamp bootptab_stamp{};

void make_indexes()
{
    database &table = thread_database().table;
    table.hw_index = hash_Make(index_buckets);
    table.ip_index = hash_Make(index_buckets);
    table.name_index = hash_Make(index_buckets);
    table.port_index = hash_Make(index_buckets);
    if (!table.hw_index || !table.ip_index || !table.name_index || !table.port_index)
        fatal_report("Unable to allocate hash tables.");
}

void drop_net_entries()
{
    database &table = thread_database().table;
    while (table.net_entries) {
        net_node *node = table.net_entries;
        release_host(node->entry);
        table.net_entries = node->next;
        release_block(node, sizeof(net_node));
    }
    table.proxy_networks = false;
}

namespace {

// The lines left in the stream that begin the way an entry does (not with
// a blank or '#'): the size of the load ahead, for sizing the indexes. 0
// when the stream cannot be read ahead and wound back.
std::size_t entries_ahead(std::FILE *stream)
{
    const long start = std::ftell(stream);
    if (start < 0)
        return 0;
    std::size_t lines = 0;
    bool line_start = true;
    char block[64 * 1024];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, stream)) > 0) {
        const char *end = block + got;
        for (const char *p = block; p < end; p++) {
            if (line_start && !is_space(static_cast<unsigned char>(*p)) && *p != '#')
                lines++;
            line_start = false;
            p = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!p)
                break;
            line_start = true;
        }
    }
    std::clearerr(stream);
    if (std::fseek(stream, start, SEEK_SET) != 0)
        return 0;
    return lines;
}

}  // namespace

void clear_database()
{
    database &table = thread_database().table;
    forget_all_keys();
    if (table.hw_index)
        hash_Clear(table.hw_index, release_host);
    if (table.ip_index)
        hash_Clear(table.ip_index, release_host);
    if (table.name_index)
        hash_Clear(table.name_index, release_host);
    if (table.port_index)
        hash_Clear(table.port_index, release_host);
    drop_net_entries();
    delete table.files;
    table.files = nullptr;
}

bool &thread_reads_host_directories()
{
    static thread_local bool reads = true;
    return reads;
}

host_file_table &database_files()
{
    host_file_table *&files = thread_database().table.files;
    if (!files)
        files = new host_file_table;
    return *files;
}

const char *entry_file(const host_entry *entry)
{
    const host_file_table *files = thread_database().table.files;
    return files && entry->source < files->files.size() ? files->files[entry->source].path.c_str()
                                                        : bootptab_path;
}

namespace {

// Every load, on any thread, takes the next number.
std::atomic<unsigned> loads_begun{0};

}  // namespace

unsigned database_generation()
{
    return thread_database().table.generation;
}

void renumber_database()
{
    thread_database().table.generation = ++loads_begun;
}

database *take_database()
{
    database &own = thread_database().table;
    auto *table = new database(own);
    table->nodes = thread_hash_node_pool();
    own = database{};
    thread_hash_node_pool() = empty_pool(sizeof(hash_node));
    return table;
}

void put_database(database *table)
{
    thread_hash_node_pool() = table->nodes;
    table->nodes = {};
    thread_database().table = *table;
    delete table;
}

void free_database(database *table)
{
    if (!table)
        return;
    database *own = take_database();
    put_database(table);
    clear_database();
    database &freed = thread_database().table;
    std::free(freed.hw_index);
    std::free(freed.ip_index);
    std::free(freed.name_index);
    std::free(freed.port_index);
    freed.hw_index = freed.ip_index = freed.name_index = freed.port_index = nullptr;
    give_back_keys();
    // What the table's pools keep goes back to the allocator; a pool that
    // still has a block out (nothing of the table's) keeps its chunks.
    database *emptied = take_database();
    for (block_pool &pool : emptied->small_blocks)
        pool_release_spare(pool);
    pool_release_spare(emptied->nodes);
    delete emptied;
    put_database(own);
}

host_entry *find_net_entry(in_addr_t address)
{
    database &table = thread_database().table;
    for (net_node *node = table.net_entries; node; node = node->next) {
        const in_addr_t mask = mask_of(node->entry);
        if ((address_of(node->entry) & mask) == (address & mask))
            return node->entry;
    }
    return nullptr;
}

host_entry *find_by_hw(std::uint8_t hw_type, const std::uint8_t *hw_addr)
{
    if (!hw_info_for(hw_type))
        return nullptr;
    return newest_by_hw_key(hw_type, hw_addr);
}

host_entry *find_by_ip(in_addr_t address)
{
    return newest_by_ip_key(address);
}

host_entry *find_by_name(const char *name)
{
    return newest_by_name_key(name);
}

// Gives a host its automatic address and class mask.
static void complete_host(host_entry *entry)
{
    const char *name = entry->host_name->text;
    if (!has(entry, F_ip_addr)) {
        in_addr_t address;
        set_symbol("ip", nullptr);
        if (lookup_host_addr(name, &address) < 0) {
            log_report_as(report_kind::warning, 3, "can not get IP addr for %s", name);
            log_report(3, "(dummy names should start with '.'");
        } else {
            entry->ip_addr = address;
            entry->flags |= F_ip_addr;
        }
    }
    if (!has(entry, F_subnet_mask)) {
        in_addr_t mask;
        set_symbol("sm", nullptr);
        if (class_netmask(address_of(entry), &mask) < 0) {
            log_report_as(report_kind::warning, 3, "can not get netmask for %s", name);
        } else {
            own_values(entry)->subnet_mask = mask;
            entry->flags |= F_subnet_mask;
        }
    }
}

// Stores one evaluated entry in its holders; false when it was dropped.
static bool store_entry(host_entry *entry)
{
    database &table = thread_database().table;
    const char *name = entry->host_name->text;
    pending_keys keys{entry, 0, 0, 0, false, false, false};
    // Only an entry with an address is bound to its port: a template that
    // names a switch's remote id for its hosts binds nothing itself. A port
    // named twice is refused as a hardware address is, before the entry has
    // any holder.
    const bool on_port = has(entry, port_flags) && has(entry, F_ip_addr);
    if (on_port && port_taken(entry)) {
        set_symbol(has(entry, F_circuit_id) ? "ci" : "ri", nullptr);
        log_report_as(report_kind::duplicate, 5, "duplicate port: %s", entry_port_text(entry));
        entry->linkcount++;
        release_host(entry);
        return false;
    }
    if (has(entry, F_hw_type) && has(entry, F_hw_addr)) {
        const std::size_t length = hw_length_of(entry->hw_type);
        entry->linkcount++;
        keys.hw_key = finish_key(hw_key_of_entry(entry));
        const host_entry *holder = hw_maybe_seen(keys.hw_key) ? hw_holder(entry) : nullptr;
        const bool stored =
            !holder && hash_Prepend(table.hw_index, hash_Code(entry->hw_addr, length), entry) == 0;
        if (!stored) {
            set_symbol("ha", nullptr);
            const hw_info_row *row = hw_info_for(entry->hw_type);
            const char *type_name = row ? row->type_name : "?";
            const char *octets = hw_addr_text(entry->hw_addr, static_cast<int>(length));
            if (holder && holder->source != entry->source && table.files) {
                // Across files the report names both, and the file that
                // holds the address keeps this one out until it changes.
                table.files->files[holder->source].shadows = true;
                log_report_as(report_kind::duplicate, 5, "duplicate %s address: %s (%s:%u, held by %s:%u)",
                              type_name, octets, entry_file(entry), entry->line,
                              entry_file(holder), holder->line);
            } else {
                log_report_as(report_kind::duplicate, 5, "duplicate %s address: %s", type_name, octets);
            }
            release_host(entry);
            return false;
        }
        mark_hw_seen(keys.hw_key);
        keys.hw = true;
    }
    if (has(entry, F_ip_addr)) {
        // Equal addresses are all kept, so there is no chain to search.
        if (hash_Prepend(table.ip_index, hash_Code(&entry->ip_addr, sizeof entry->ip_addr), entry) < 0) {
            log_report(3, "hash_Insert() failed on IP address insertion");
        } else {
            entry->linkcount++;
            keys.ip_key = finish_key(ip_key_of_entry(entry));
            keys.ip = true;
        }
    }
    if (entry->linkcount < 2 && is_subnet_entry(entry)) {
        auto *node = static_cast<net_node *>(zalloc_or_die(sizeof(net_node)));
        node->entry = entry;
        node->next = table.net_entries;
        table.net_entries = node;
        table.proxy_networks |= has(entry, F_proxy);
        entry->linkcount++;
    }
    if (on_port) {
        if (store_port(entry) < 0)
            log_report(3, "hash_Insert() failed on insertion of port: %s", entry_port_text(entry));
        else
            entry->linkcount++;
    }
    if (hash_Prepend(table.name_index, hash_Code(name, std::strlen(name)), entry) < 0) {
        log_report(3, "hash_Insert() failed on insertion of hostname: \"%s\"", name);
    } else {
        entry->linkcount++;
        keys.name_key = finish_key(name_key_of_entry(entry));
        keys.name = true;
    }
    if (entry->linkcount == 0) {
        // No holder could take it: only memory shortage gets here.
        entry->linkcount = 1;
        release_host(entry);
        return true;
    }
    queue_keys(keys);
    return true;
}

namespace {

// What a directory file's entries tell of the files around it: whose
// templates they take, which names they take them by, and whether the file
// must be read whole with the rest.
void note_file_entry(host_file_table &files, std::uint32_t index, const host_entry *entry,
                     std::vector<const host_entry *> &taken, std::vector<std::string> &missed)
{
    host_file &file = files.files[index];
    for (const host_entry *from : taken) {
        if (from->source != index)
            files.files[from->source].lends_templates = true;
        note_template_named(files, index, from->host_name->text);
    }
    taken.clear();
    for (const std::string &name : missed)
        note_template_named(files, index, name);
    missed.clear();
    file.needs_whole_reload |= is_subnet_entry(entry) || (has(entry, port_flags) && has(entry, F_ip_addr));
}

}  // namespace

bool read_file_entries(std::FILE *stream, std::uint32_t index, entry_check_fn check)
{
    database_state &state = thread_database();
    database &table = state.table;
    host_file_table &files = database_files();
    state.scan_entry_line = 0;
    state.scan_next_line = 1;
    state.scan_file = index;
    // The configuration file lends templates to all and is always read whole.
    std::vector<const host_entry *> taken;
    std::vector<std::string> missed;
    templates_taken() = index > 0 ? &taken : nullptr;
    templates_missed() = index > 0 ? &missed : nullptr;
    bool whole = true;
    for (;;) {
        char (&entry_buffer)[entry_buffer_size] = loader_entry_buffer();
        std::size_t length = sizeof entry_buffer;
        scan_entry(stream, entry_buffer, &length);
        if (length == 0)
            break;
        auto *entry = static_cast<host_entry *>(zalloc_or_die(sizeof(host_entry)));
        entry->source = index;
        entry->line = static_cast<std::uint32_t>(state.scan_entry_line);
        if (parse_entry(entry, entry_buffer) < 0) {
            taken.clear();
            missed.clear();
            entry->linkcount = 1;
            release_host(entry);
            table.entries_refused++;
            continue;
        }
        if (check && !check(entry, taken)) {
            entry->linkcount = 1;
            release_host(entry);
            whole = false;
            break;
        }
        if (is_host_name(entry->host_name->text))
            complete_host(entry);
        intern_values(entry);
        if (index > 0)
            note_file_entry(files, index, entry, taken, missed);
        const bool host = has(entry, F_ip_addr);
        if (host) {
            table.hosts_read++;
            files.files[index].hosts_read++;
        }
        if (store_entry(entry)) {
            table.entries_read++;
            table.hosts_stored += host;
            if (index > 0)
                files.files[index].entries.push_back(entry);
            if (entry_stored_hook)
                entry_stored_hook(entry, state.scan_entry_line);
        } else {
            table.entries_refused++;
        }
    }
    templates_taken() = nullptr;
    templates_missed() = nullptr;
    write_pending_keys();
    return whole;
}

namespace {

int same_member(const void *key, const void *member)
{
    return key == member;
}

}  // namespace

void unstore_entry(host_entry *entry)
{
    database &table = thread_database().table;
    write_pending_keys();
    const char *name = entry->host_name->text;
    if (has(entry, F_hw_type) && has(entry, F_hw_addr))
        hash_RemoveAll(table.hw_index, hash_Code(entry->hw_addr, hw_length_of(entry->hw_type)),
                       same_member, entry, release_host);
    if (has(entry, F_ip_addr))
        hash_RemoveAll(table.ip_index, hash_Code(&entry->ip_addr, sizeof entry->ip_addr), same_member,
                       entry, release_host);
    hash_RemoveAll(table.name_index, hash_Code(name, std::strlen(name)), same_member, entry,
                   release_host);
    drop_entry_keys(entry);
    table.entries_read--;
    if (has(entry, F_ip_addr))
        table.hosts_stored--;
}

void store_entry_again(host_entry *entry)
{
    database &table = thread_database().table;
    if (store_entry(entry)) {
        table.entries_read++;
        if (has(entry, F_ip_addr))
            table.hosts_stored++;
    }
    write_pending_keys();
}

static void load_pass(std::FILE *stream)
{
    database_state &state = thread_database();
    database &table = state.table;
    begin_interning();
    if (entry_stored_hook)
        entry_stored_hook(nullptr, 0);
    table.hosts_read = 0;
    table.entries_read = 0;
    table.hosts_stored = 0;
    table.entries_refused = 0;
    const unsigned long warnings_before = reports_made(report_kind::warning);
    delete table.files;
    table.files = nullptr;
    host_file_table &files = database_files();
    const std::uint32_t main = add_host_file(files, bootptab_path, file_rank::main);
    if (const std::size_t ahead = entries_ahead(stream)) {
        reserve_load_keys(ahead);
    }
    read_file_entries(stream, main, nullptr);
    // Then the host directories, each file in name order after the ones
    // before it: its entries take the templates read so far.
    std::vector<std::string> names;
    const std::vector<host_directory> directories =
        read_host_directories && thread_reads_host_directories() ? host_directories()
                                                                 : std::vector<host_directory>{};
    for (const host_directory &directory : directories) {
        if (!list_host_files(directory.path, &names)) {
            log_report(3, "can not read host directory \"%s\": %s", directory.path.c_str(),
                       errno_text());
            continue;
        }
        for (const std::string &name : names) {
            const std::string path = directory.path + "/" + name;
            file_stamp stamp;
            std::FILE *file = open_host_file(path.c_str(), &stamp);
            if (!file) {
                if (errno != ENOENT)
                    log_report(3, "error opening \"%s\": %s", path.c_str(), errno_text());
                continue;
            }
            const std::uint32_t index = add_host_file(files, path, directory.rank);
            files.files[index].stamp = stamp;
            read_file_entries(file, index, nullptr);
            std::fclose(file);
        }
    }
    state.scan_file = main;
    table.warnings = static_cast<int>(reports_made(report_kind::warning) - warnings_before);
    end_hw_seen();
    end_interning();
    if (debug_level > 0)
        log_report(6, "read %d entries (%d hosts) from \"%s\"", table.entries_read, table.hosts_read,
                   bootptab_path);
}

// The reports of a first pass over the file, kept until it is known whether
// they stand (no name had to be asked for) or a second pass repeats them.
namespace {

constexpr std::size_t max_deferred_reports = 4096;
struct deferred_report {
    int level;
    report_kind kind;
    int line;
    std::uint32_t file;
    std::string text;
    // What reading_now() told when the report was made.
    std::string entry, symbol, value;
    int symbol_line;
};
thread_local std::vector<deferred_report> *deferred_reports_list = nullptr;
std::vector<deferred_report> &deferred_reports()
{
    if (!deferred_reports_list)
        deferred_reports_list = new std::vector<deferred_report>;
    return *deferred_reports_list;
}
thread_local bool deferred_overflow = false;
thread_local report_hook_fn hook_before_deferring = nullptr;

void defer_report(int level, report_kind kind, const char *text)
{
    if (deferred_reports().size() < max_deferred_reports) {
        reading_position at = reading_now();
        deferred_reports().push_back(
            {level, kind, thread_database().scan_entry_line, thread_database().scan_file, text, at.entry,
             at.symbol, at.value, at.line});
    } else
        deferred_overflow = true;
}

void start_deferring_reports()
{
    deferred_reports().clear();
    deferred_overflow = false;
    hook_before_deferring = report_hook;
    report_hook = defer_report;
}

// Gives the deferred reports as they would have come, each with its entry's line.
void stop_deferring_reports(bool replay)
{
    report_hook = hook_before_deferring;
    int &entry_line = thread_database().scan_entry_line;
    std::uint32_t &file = thread_database().scan_file;
    if (replay) {
        const int last_line = entry_line;
        const std::uint32_t last_file = file;
        for (const deferred_report &report : deferred_reports()) {
            entry_line = report.line;
            file = report.file;
            const reading_position at{report.entry.c_str(), report.symbol.c_str(),
                                      report.symbol_line, report.value.c_str()};
            replay_position(&at);
            log_report_as(report.kind, report.level, "%s", report.text.c_str());
            replay_position(nullptr);
        }
        entry_line = last_line;
        file = last_file;
    }
    deferred_reports().clear();
}

} // namespace

// load_entries but for the time it takes.
static void read_entries(std::FILE *stream)
{
    database &table = thread_database().table;
    table.generation = ++loads_begun;
    if (!table.hw_index || !table.ip_index || !table.name_index || !table.port_index)
        make_indexes();
    // Names that need a question are all asked during a first pass and
    // answered, within one bound for the whole file, before a second pass
    // evaluates the entries that use them; a file without such names is
    // read once.
    long start = std::ftell(stream);
    if (start < 0 || resolver_off_limits()) {
        load_pass(stream);
        return;
    }
    begin_collecting_names();
    start_deferring_reports();
    load_pass(stream);
    bool complete = !names_were_missing() && !deferred_overflow;
    stop_deferring_reports(complete);
    if (!complete) {
        resolve_collected_names();
        clear_database();
        std::clearerr(stream);
        if (std::fseek(stream, start, SEEK_SET) == 0)
            load_pass(stream);
    }
    end_collecting_names();
}

void load_entries(std::FILE *stream)
{
    const std::int64_t began = monotonic_us();
    read_entries(stream);
    thread_database().table.load_us = monotonic_us() - began;
}

// A load that was due and could not be made: the figures say the table
// served is not the configuration as it stands.
static std::FILE *load_failed()
{
    note_load(load_kind::full, 0, 0, 0, false);
    return nullptr;
}

std::FILE *open_changed_database(int force)
{
    struct stat status;
    if (stat(bootptab_path, &status) < 0) {
        log_report(3, "stat on \"%s\": %s", bootptab_path, errno_text());
        return load_failed();
    }
    if (debug_level > 3) {
        char when[25] = "";
        const char *text = std::ctime(&status.st_mtime);
        if (text)
            std::snprintf(when, sizeof when, "%.24s", text);
        log_report(6, "bootptab mtime: %s", when);
    }
    // Whole seconds are not enough: two writes within one second would leave
    // the first of them loaded.
    if (!force && same_stamp(stamp_of(status), bootptab_stamp))
        return nullptr;
    if (debug_level > 0)
        log_report(6, "reading %s\"%s\"", bootptab_mtime ? "new " : "", bootptab_path);

    // A host directory that is there but cannot be read would lose its
    // hosts: the table loaded keeps them until it can be read again.
    if (bootptab_mtime != 0 && read_host_directories) {
        for (const host_directory &directory : host_directories()) {
            if (!host_directory_readable(directory.path)) {
                log_report(3, "can not read host directory \"%s\": %s; the hosts loaded stay",
                           directory.path.c_str(), errno_text());
                return load_failed();
            }
        }
    }
    file_stamp stamp;
    std::FILE *stream = open_host_file(bootptab_path, &stamp);
    if (!stream) {
        const int error = errno;
        // A directory, FIFO or device is no table (a device reads as an
        // empty one): keep the database we have.
        log_report(3, "error opening \"%s\": %s", bootptab_path,
                   error == EINVAL ? "not a regular file" : errno_text());
        // Told to the journal whatever the debug level: the service would
        // otherwise answer nobody without a word (systemd names every
        // service run it starts).
        if (error == EACCES && std::getenv("INVOCATION_ID"))
            system_log(LOG_ERR, "%s: %s: %s", bootptab_path, std::strerror(error),
                       service_unreadable_fix);
        return load_failed();
    }
    bootptab_mtime = stamp.mtime.tv_sec;
    bootptab_stamp = stamp;
    return stream;
}

bool reload_database(int force)
{
    std::FILE *stream = open_changed_database(force);
    if (!stream)
        return false;
    clear_database();
    load_entries(stream);
    std::fclose(stream);
    note_full_load();
    return true;
}

void note_full_load()
{
    const database &table = thread_database().table;
    note_load(load_kind::full, static_cast<double>(table.load_us) / 1e6, table.entries_refused,
              table.warnings, true);
}
