#include "lookup.h"

#include "clock.h"
#include "counters.h"
#include "report.h"

#include <ares.h>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The channel and the sockets it wants watched.

struct watched_socket {
    ares_socket_t fd;
    bool read;
    bool write;
};
std::array<watched_socket, max_resolver_sockets> watched;
std::size_t watched_count = 0;

ares_channel channel = nullptr;
bool channel_broken = false;

// c-ares calls this whenever its interest in a socket changes, which keeps the list current for
// both the select loop and pump_until. When neither direction is wanted the socket is finished
// with, and the last entry moves into its place, so the list stays dense but keeps no order.
void socket_state(void *, ares_socket_t fd, int readable, int writable)
{
    for (std::size_t i = 0; i < watched_count; i++) {
        if (watched[i].fd != fd)
            continue;
        if (readable || writable)
            watched[i] = {fd, readable != 0, writable != 0};
        else
            watched[i] = watched[--watched_count];
        return;
    }
    if ((readable || writable) && watched_count < watched.size())
        watched[watched_count++] = {fd, readable != 0, writable != 0};
}

bool open_channel(bool without_search)
{
    if (channel)
        return true;
    // A failed start is remembered, so it is reported once and later questions fail at once
    // instead of trying again.
    if (channel_broken)
        return false;
    ares_options options{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
    // Each name server gets one try of the whole bound; a request waits for
    // no longer anyway.
    options.timeout = resolve_bound_ms;
    options.tries = 1;
    options.sock_state_cb = socket_state;
    // Used with servers named by resolver_use_servers: names are then asked exactly as given, with
    // no search domains added.
    if (without_search) {
        options.flags = ARES_FLAG_NOSEARCH;
        options.ndomains = 0;
        mask |= ARES_OPT_FLAGS | ARES_OPT_DOMAINS;
    }
    int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status == ARES_SUCCESS)
        status = ares_init_options(&channel, &options, mask);
    if (status != ARES_SUCCESS) {
        log_report(3, "resolver: %s", ares_strerror(status));
        channel = nullptr;
        channel_broken = true;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Answers kept for their time to live, in a table of fixed size: each name
// has one set of cache_ways places, and a new answer takes the place that
// runs out first.

std::uint32_t name_code(const char *name)
{
    std::uint32_t h = 2166136261u;
    for (; *name; name++)
        h = (h ^ static_cast<unsigned char>(*name)) * 16777619u;
    return h;
}

struct cached_name {
    bool used;
    bool found;
    std::uint32_t code;
    in_addr_t address;
    std::int64_t expires;
    char name[resolver_name_size];
};
std::array<cached_name, cache_sets * cache_ways> cache;

cached_name *cache_find(const char *name, std::uint32_t code, std::int64_t now)
{
    // Sets lie one after another: with 4 ways, set 5 would begin at index 20.
    cached_name *set = &cache[(code % cache_sets) * cache_ways];
    for (std::size_t i = 0; i < cache_ways; i++) {
        cached_name &slot = set[i];
        if (slot.used && slot.code == code && std::strcmp(slot.name, name) == 0) {
            // An entry is stale from the very millisecond it expires. Its place is freed here, as
            // there is no separate sweep.
            if (slot.expires > now)
                return &slot;
            slot.used = false;
            return nullptr;
        }
    }
    return nullptr;
}

void cache_store(const char *name, std::uint32_t code, bool found, in_addr_t address,
                 int seconds, std::int64_t now)
{
    // An answer without a time to live is not kept, though take_answer still passes it to whoever
    // waits.
    if (seconds <= 0)
        return;
    cached_name *set = &cache[(code % cache_sets) * cache_ways];
    cached_name *place = &set[0];
    for (std::size_t i = 0; i < cache_ways; i++) {
        cached_name &slot = set[i];
        if (slot.used && slot.code == code && std::strcmp(slot.name, name) == 0) {
            place = &slot;
            break;
        }
        // The search goes on after a free or stale place, because the same name may sit further
        // along and must be overwritten there; stopping here could leave two entries for one name.
        if (!slot.used || slot.expires <= now) {
            place = &slot;
            continue;
        }
        // Compares expiry only while the chosen place is itself live, so a free place is not given
        // up for a used one. With now at 500 and ways expiring at 900, 700 and 800, the second is
        // replaced.
        if (place->used && place->expires > now && slot.expires < place->expires)
            place = &slot;
    }
    place->used = true;
    place->found = found;
    place->code = code;
    place->address = address;
    place->expires = now + static_cast<std::int64_t>(seconds) * 1000;
    std::strcpy(place->name, name);
}

// ---------------------------------------------------------------------------
// Questions out, and who waits for their answer.

enum class asker : std::uint8_t { client, load, caller };

struct query_slot {
    bool used;
    bool done;
    bool standing_in;  // asked of client_question_hook, not of the name servers
    asker by;
    std::uint32_t generation;  // changes with every question the slot holds
    std::uint64_t sequence;    // the order of asking
    std::uint32_t code;
    int result;
    in_addr_t address;
    in_addr_t source;  // of a client's question; 0 for none
    std::size_t load_index;
    char name[resolver_name_size];
};
std::array<query_slot, max_queries> queries;
std::size_t queries_out = 0;
std::uint64_t query_sequence = 0;
// Questions given up while the name servers still have them: their answers
// come to no slot. They cost the resolver's own memory until they time
// out, so there are at most max_given_up_questions of them.
std::size_t given_up_out = 0;

// What the resolver and a stand-in carry for a question: its slot and the
// slot's generation, so that the answer to a question given up never
// reaches the question that took its slot since.
constexpr unsigned slot_bits = 16;
static_assert(max_queries < (std::size_t{1} << slot_bits));

void *question_token(const query_slot &query)
{
    auto index = static_cast<std::uintptr_t>(&query - queries.data());
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(query.generation) << slot_bits |
                                    index);
}

// The slot still waiting for the question of token, or nullptr.
query_slot *question_of(void *token)
{
    auto value = reinterpret_cast<std::uintptr_t>(token);
    std::size_t index = value & ((std::uintptr_t{1} << slot_bits) - 1);
    if (index >= queries.size())
        return nullptr;
    query_slot &query = queries[index];
    if (!query.used || question_token(query) != token)
        return nullptr;
    return &query;
}

// The names of one database load and what became of them.
struct load_name {
    std::string name;
    bool resolved;
    int result;
    in_addr_t address;
};
enum class load_mode { off, collecting, answering };
load_mode loading = load_mode::off;
std::vector<load_name> load_names;
std::unordered_map<std::string, std::size_t> load_index;
std::int64_t load_deadline = 0;
bool load_missing = false;

// Leaves the other fields as they are: resolve_client_name still reads done, result and address
// from a slot that was answered and freed inside ask.
void release_query(query_slot *query)
{
    query->used = false;
    queries_out--;
}

void take_answer(query_slot *query, bool found, in_addr_t address, int ttl);

void answered(void *argument, int status, int, ares_addrinfo *result)
{
    query_slot *query = question_of(argument);
    if (!query) {
        // A question given up: its slot is another's by now.
        if (result)
            ares_freeaddrinfo(result);
        if (given_up_out > 0)
            given_up_out--;
        return;
    }
    bool found = false;
    in_addr_t address = 0;
    int ttl = negative_cache_seconds;
    if (status == ARES_SUCCESS && result) {
        for (const ares_addrinfo_node *node = result->nodes; node; node = node->ai_next) {
            if (node->ai_family != AF_INET || !node->ai_addr ||
                node->ai_addrlen < static_cast<ares_socklen_t>(sizeof(sockaddr_in)))
                continue;
            sockaddr_in where;
            std::memcpy(&where, node->ai_addr, sizeof where);
            address = where.sin_addr.s_addr;
            ttl = node->ai_ttl < longest_cache_seconds ? node->ai_ttl : longest_cache_seconds;
            found = true;
            break;
        }
    }
    if (result)
        ares_freeaddrinfo(result);
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
        release_query(query);
        return;
    }
    (status == ARES_ETIMEOUT ? counts.question_timeouts : counts.answers)++;
    take_answer(query, found, address, ttl);
}

// The common end of a question, whether c-ares or resolver_answer brings the answer. The name is
// read from the slot, so the cache and the hook come before the release.
void take_answer(query_slot *query, bool found, in_addr_t address, int ttl)
{
    cache_store(query->name, query->code, found, address, ttl, resolver_clock());

    query->done = true;
    query->result = found ? 0 : -1;
    query->address = address;
    // Called whoever asked, since a client may be waiting on a question that a load or a blocking
    // caller put first.
    if (client_answer_hook)
        client_answer_hook(query->name, query->result, address);
    if (query->by == asker::load && query->load_index < load_names.size()) {
        load_name &entry = load_names[query->load_index];
        entry.resolved = true;
        entry.result = query->result;
        entry.address = address;
    }
    // A caller that waits frees the slot itself once it has seen the answer.
    if (query->by != asker::caller)
        release_query(query);
}

// Finds a question already out for the name, whoever asked it, so that a client can wait for that
// answer instead of taking another slot.
query_slot *query_for(const char *name, std::uint32_t code)
{
    if (queries_out == 0)
        return nullptr;
    for (query_slot &query : queries)
        if (query.used && !query.done && query.code == code && std::strcmp(query.name, name) == 0)
            return &query;
    return nullptr;
}

// Asks for name; the answer may come before this returns (numeric names,
// the hosts file). nullptr when no question can be asked.
query_slot *ask(const char *name, std::uint32_t code, asker by, std::size_t load_at = 0,
                in_addr_t source = 0)
{
    const bool standing_in = by == asker::client && client_question_hook;
    if (queries_out == queries.size() || (!standing_in && !open_channel(false)))
        return nullptr;
    query_slot *query = nullptr;
    for (query_slot &slot : queries) {
        if (!slot.used) {
            query = &slot;
            break;
        }
    }
    const std::uint32_t generation = query->generation + 1;
    *query = {};
    query->used = true;
    query->standing_in = standing_in;
    query->generation = generation == 0 ? 1 : generation;
    query->sequence = ++query_sequence;
    query->by = by;
    query->code = code;
    query->load_index = load_at;
    query->source = source;
    std::strcpy(query->name, name);
    queries_out++;
    counts.questions++;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    // The first address in the order the name server gives them.
    hints.ai_flags = ARES_AI_NOSORT;
    if (standing_in)
        client_question_hook(query->name, question_token(*query));
    else
        ares_getaddrinfo(channel, name, nullptr, &hints, answered, question_token(*query));
    return query;
}

// Handles what the resolver's sockets have for it and its timeouts, waiting
// at most until deadline.
void pump_until(std::int64_t deadline)
{
    std::array<pollfd, max_resolver_sockets> fds;
    std::size_t n = watched_count;
    for (std::size_t i = 0; i < n; i++) {
        short events = 0;
        if (watched[i].read)
            events |= POLLIN;
        if (watched[i].write)
            events |= POLLOUT;
        fds[i] = {watched[i].fd, events, 0};
    }
    // The remaining time is split for c-ares: 2500 ms becomes 2 s and 500000 us. A deadline
    // already past gives 0, so the poll only looks.
    std::int64_t wait = deadline - resolver_clock();
    timeval longest{static_cast<time_t>(wait > 0 ? wait / 1000 : 0),
                    static_cast<suseconds_t>(wait > 0 ? wait % 1000 * 1000 : 0)};
    timeval storage;
    timeval *next = ares_timeout(channel, &longest, &storage);
    // Microseconds are rounded up, so that poll does not wake just before the timeout it waits
    // for: 1 s and 250400 us give 1251 ms.
    int ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    int ready = poll(fds.data(), n, ms);
    if (ready > 0) {
        for (std::size_t i = 0; i < n; i++) {
            if (!fds[i].revents)
                continue;
            // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and
            // meets the failure itself.
            bool in = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            bool out = fds[i].revents & POLLOUT;
            ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                            out ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    // With no socket given, c-ares only handles the questions whose time has run out.
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

// Waits for one question of a caller, within the bound or the load's.
int wait_for(query_slot *query, std::int64_t deadline, in_addr_t *address)
{
    while (!query->done && resolver_clock() < deadline)
        pump_until(deadline);
    // The slot can not be freed yet, as c-ares still points at it. Marked as a client's, it is
    // freed by take_answer when the answer or the timeout comes.
    if (!query->done) {
        // The answer may still come; it then only goes to the cache.
        query->by = asker::client;
        return -1;
    }
    int result = query->result;
    if (result == 0)
        *address = query->address;
    release_query(query);
    return result;
}

int resolve_now(const char *name, in_addr_t *address, std::int64_t deadline)
{
    std::uint32_t code = name_code(name);
    const cached_name *known = cache_find(name, code, resolver_clock());
    // Only a found address is taken from the cache here. A name remembered as not found is asked
    // again, unlike in resolve_client_name.
    if (known && known->found) {
        *address = known->address;
        return 0;
    }
    query_slot *query = ask(name, code, asker::caller);
    if (!query)
        return -1;
    return wait_for(query, deadline, address);
}

// Guards the fixed name arrays: the strcpy calls into slots and cache rely on the public lookups
// having checked this first.
bool name_fits(const char *name)
{
    return name && name[0] != '\0' && strnlen(name, resolver_name_size) < resolver_name_size;
}

} // namespace

resolver_clock_fn resolver_clock = monotonic_ms;
client_answer_fn client_answer_hook = nullptr;
client_question_fn client_question_hook = nullptr;

void resolver_answer(void *question, bool found, in_addr_t address, int ttl)
{
    query_slot *query = question_of(question);
    if (query && !query->done) {
        counts.answers++;
        take_answer(query, found, address, ttl);
    }
}

namespace {
// Per thread, so the loader thread can bar itself from the resolver while the loop goes on using
// it.
thread_local bool off_limits = false;
thread_local bool needed_off_limits = false;
}  // namespace

// Clears the record of need in both directions, so resolver_was_needed must be read before the ban
// is lifted.
void set_resolver_off_limits(bool off)
{
    off_limits = off;
    needed_off_limits = false;
}

bool resolver_off_limits()
{
    return off_limits;
}

bool resolver_was_needed()
{
    return needed_off_limits;
}

int lookup_host_addr(const char *name, in_addr_t *address)
{
    if (!name_fits(name))
        return -1;
    // Must come before the cache, the load tables and the channel are touched, since those belong
    // to the other thread. The caller sees a failure and learns the reason from
    // resolver_was_needed.
    if (off_limits) {
        needed_off_limits = true;
        return -1;
    }
    if (loading == load_mode::off)
        return resolve_now(name, address, resolver_clock() + resolve_bound_ms);

    auto known = load_index.find(name);
    if (known != load_index.end()) {
        const load_name &entry = load_names[known->second];
        // While collecting, a repeated name whose answer is still out fails here without a second
        // question; load_missing was set when it was first asked.
        if (!entry.resolved || entry.result < 0)
            return -1;
        *address = entry.address;
        return 0;
    }
    // A name the first pass did not meet is looked up now, but only within what is left of the
    // load's own deadline.
    if (loading == load_mode::answering)
        return resolve_now(name, address, load_deadline);

    std::size_t at = load_names.size();
    // The entry is in place before ask runs, because an answer that comes at once is written to
    // load_names[at].
    load_names.push_back({name, false, -1, 0});
    load_index.emplace(name, at);
    std::uint32_t code = name_code(name);
    if (const cached_name *cached = cache_find(name, code, resolver_clock());
        cached && cached->found) {
        load_names[at] = {name, true, 0, cached->address};
    } else if (!ask(name, code, asker::load, at)) {
        // No question could be put, so the entry keeps its result of -1 and does not hold up the
        // load.
        load_names[at].resolved = true;
    }
    const load_name &entry = load_names[at];
    // Only a name still waiting calls for a second pass; one that was cached, answered at once or
    // refused is already settled.
    if (!entry.resolved) {
        load_missing = true;
        return -1;
    }
    if (entry.result < 0)
        return -1;
    *address = entry.address;
    return 0;
}

int class_netmask(in_addr_t address, in_addr_t *mask)
{
    std::uint32_t host_order = ntohl(address);
    std::uint32_t m;
    if ((host_order & 0x80000000u) == 0)
        m = 0xff000000u;
    else if ((host_order & 0xc0000000u) == 0x80000000u)
        m = 0xffff0000u;
    else if ((host_order & 0xe0000000u) == 0xc0000000u)
        m = 0xffffff00u;
    else
        return -1;
    *mask = htonl(m);
    return 0;
}

const std::uint8_t *lookup_hw_by_name(const char *, int type)
{
    log_report(3, "no lookup for HW addr type %d", type);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Names that clients ask for.

// The source's questions out, and the oldest of them.
static std::size_t questions_out_for(in_addr_t source, query_slot **oldest)
{
    std::size_t count = 0;
    *oldest = nullptr;
    for (query_slot &query : queries) {
        if (!query.used || query.done || query.by != asker::client || query.source != source)
            continue;
        count++;
        if (!*oldest || query.sequence < (*oldest)->sequence)
            *oldest = &query;
    }
    return count;
}

// A source with its share out gives up its own oldest question for its
// newest: a flood of names from one address then only ever waits behind
// itself, and a name of that address that is answered at once is answered.
// False when the question cannot be given up (too many given up already
// wait for their name servers).
static bool give_up_question(query_slot *query)
{
    if (!query->standing_in) {
        if (given_up_out >= max_given_up_questions)
            return false;
        given_up_out++;
    }
    log_report(5, "too many names asked for from %s: gave up asking for %s",
               inet_ntoa(in_addr{query->source}), escaped(query->name).text);
    release_query(query);
    return true;
}

int resolve_client_name(const char *name, in_addr_t *address, in_addr_t source)
{
    if (!name_fits(name))
        return -1;
    std::uint32_t code = name_code(name);
    if (const cached_name *known = cache_find(name, code, resolver_clock())) {
        if (!known->found)
            return -1;
        *address = known->address;
        return 0;
    }
    if (query_for(name, code))
        return lookup_waiting;
    query_slot *oldest = nullptr;
    if (source != 0 && questions_out_for(source, &oldest) >= max_questions_per_source &&
        !give_up_question(oldest)) {
        log_report(5, "too many names asked for from %s: %s not asked",
                   inet_ntoa(in_addr{source}), escaped(name).text);
        return -1;
    }
    query_slot *query = ask(name, code, asker::client, 0, source);
    if (!query) {
        log_report(3, "can not get IP addr for %s", escaped(name).text);
        return -1;
    }
    if (!query->done)
        return lookup_waiting;
    // Answered at once: the slot is free again, the answer in the cache
    // unless it may not be kept.
    if (query->result < 0)
        return -1;
    *address = query->address;
    return 0;
}

void resolver_add_sockets(fd_set *readers, fd_set *writers, int *max_fd)
{
    for (std::size_t i = 0; i < watched_count; i++) {
        int fd = watched[i].fd;
        // An fd_set has no room for a descriptor outside this range, and FD_SET would write beyond
        // it.
        if (fd < 0 || fd >= FD_SETSIZE)
            continue;
        if (watched[i].read)
            FD_SET(fd, readers);
        if (watched[i].write)
            FD_SET(fd, writers);
        if (fd > *max_fd)
            *max_fd = fd;
    }
}

int resolver_wait_ms()
{
    if (queries_out == 0)
        return -1;
    std::int64_t wait = resolve_bound_ms;
    // The channel may be null while questions are out, when the hook took them; the wait is then
    // resolve_bound_ms.
    if (channel) {
        timeval longest{static_cast<time_t>(wait / 1000),
                        static_cast<suseconds_t>(wait % 1000 * 1000)};
        timeval storage;
        const timeval *next = ares_timeout(channel, &longest, &storage);
        std::int64_t ms = static_cast<std::int64_t>(next->tv_sec) * 1000 +
                          (next->tv_usec + 999) / 1000;
        if (ms < wait)
            wait = ms;
    }
    return wait > 0 ? static_cast<int>(wait) : 0;
}

void resolver_after_wait(const fd_set *readers, const fd_set *writers)
{
    if (channel) {
        // The handling of one socket may change the list; work on a copy.
        std::array<watched_socket, max_resolver_sockets> now_watched = watched;
        std::size_t n = watched_count;
        for (std::size_t i = 0; i < n; i++) {
            int fd = now_watched[i].fd;
            if (fd < 0 || fd >= FD_SETSIZE)
                continue;
            // A null set counts as nothing ready, so a call with two null sets only handles
            // timeouts.
            bool in = readers && FD_ISSET(fd, readers);
            bool out = writers && FD_ISSET(fd, writers);
            if (in || out)
                ares_process_fd(channel, in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
        }
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
}

// ---------------------------------------------------------------------------
// Database loads.

void begin_collecting_names()
{
    loading = load_mode::collecting;
    load_names.clear();
    load_index.clear();
    load_missing = false;
    // One deadline covers the whole load, however many names it has, including those first met in
    // the second pass.
    load_deadline = resolver_clock() + resolve_bound_ms;
}

bool names_were_missing()
{
    return load_missing;
}

void resolve_collected_names()
{
    auto unresolved = [] {
        for (const load_name &entry : load_names)
            if (!entry.resolved)
                return true;
        return false;
    };
    // Without a channel there is nothing to pump. Otherwise this blocks until the last name is
    // settled or the load's time is up.
    while (channel && unresolved() && resolver_clock() < load_deadline)
        pump_until(load_deadline);
    // What has not come by now counts as no answer; a late answer only goes
    // to the cache.
    for (load_name &entry : load_names)
        entry.resolved = true;
    // Open questions are cut loose from the load. Their load_index would otherwise point into the
    // names of a later load, and a late answer would be written to the wrong entry.
    for (query_slot &query : queries)
        if (query.used && query.by == asker::load)
            query.by = asker::client;
    loading = load_mode::answering;
}

void end_collecting_names()
{
    // Repeated here for a load that ends without resolve_collected_names; it must happen before
    // the names are cleared.
    for (query_slot &query : queries)
        if (query.used && query.by == asker::load)
            query.by = asker::client;
    loading = load_mode::off;
    load_names.clear();
    load_index.clear();
    load_missing = false;
}

int resolver_use_servers(const char *servers)
{
    // Destroying the channel makes c-ares call answered for each open question, which frees those
    // slots. The next channel starts with an empty socket list.
    if (channel) {
        ares_destroy(channel);
        channel = nullptr;
        watched_count = 0;
    }
    if (!open_channel(true))
        return -1;
    return ares_set_servers_ports_csv(channel, servers) == ARES_SUCCESS ? 0 : -1;
}

// Questions still out are not affected; their answers enter the cache when they come.
void resolver_forget_cache()
{
    for (cached_name &slot : cache)
        slot.used = false;
}
