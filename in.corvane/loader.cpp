#include "loader.h"

#include "lookup.h"
#include "readfile.h"
#include "report.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <malloc.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Work for the loader thread: read a stream into a new database, or free a
// database the loop no longer serves from.
struct load_job {
    std::FILE *stream;     // to be read, or null
    database *table;       // to be freed, or null
    unsigned generation;   // which load this is
};

// A load the loader thread has finished.
struct finished_load {
    unsigned generation;
    database *table;      // null when the file needs the resolver
    std::FILE *stream;    // then the stream, for the loop to read itself
    std::vector<kept_report> reports;
};

bool background = false;
// What the two threads share, made once and never destroyed: the process
// ends while the loader thread still waits on it, and the destructor of a
// condition variable with a waiter never returns.
struct shared_state {
    std::mutex lock;
    std::condition_variable job_waiting;
    std::deque<load_job> jobs;          // under lock
    std::vector<finished_load> results; // under lock
};
shared_state &shared = *new shared_state;
std::mutex &lock = shared.lock;
std::condition_variable &job_waiting = shared.job_waiting;
std::deque<load_job> &jobs = shared.jobs;
std::vector<finished_load> &results = shared.results;
int ready_fd = -1;
// The loop's own: the newest load it has started, and the newest whose
// table it has put in place. Every load that begins is finished, so their
// tables come in the order they were started.
unsigned started_generation = 0;
unsigned taken_generation = 0;

void announce_result()
{
    const std::uint64_t one = 1;
    while (write(ready_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void read_into_new_database(const load_job &job)
{
    finished_load done{job.generation, nullptr, nullptr, {}};
    keep_reports(&done.reports);
    set_resolver_off_limits(true);
    load_entries(job.stream);
    const bool needs_resolver = resolver_was_needed();
    set_resolver_off_limits(false);
    keep_reports(nullptr);
    database *table = take_database();
    if (load_read_hook)
        load_read_hook();
    if (needs_resolver) {
        free_database(table);
        done.stream = job.stream;
        done.reports.clear();
    } else {
        std::fclose(job.stream);
        done.table = table;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        results.push_back(std::move(done));
    }
    announce_result();
}

[[noreturn]] void loader_main()
{
    for (;;) {
        load_job job;
        {
            std::unique_lock<std::mutex> guard(lock);
            job_waiting.wait(guard, [] { return !jobs.empty(); });
            job = jobs.front();
            jobs.pop_front();
        }
        if (job.stream) {
            read_into_new_database(job);
        } else {
            free_database(job.table);
            // The old table's chunks go back to the system, not only to
            // this thread's heap.
            malloc_trim(0);
        }
    }
}

void start_loader()
{
    if (ready_fd >= 0)
        return;
    ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ready_fd < 0)
        fatal_report("eventfd: %s", errno_text());
    // Never joined: the process ends with the loop.
    std::thread(loader_main).detach();
}

void post(const load_job &job)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (job.stream) {
            // A load not yet begun is not worth beginning.
            for (auto it = jobs.begin(); it != jobs.end();) {
                if (it->stream) {
                    std::fclose(it->stream);
                    it = jobs.erase(it);
                } else {
                    ++it;
                }
            }
        }
        jobs.push_back(job);
    }
    job_waiting.notify_one();
}

}  // namespace

void (*load_read_hook)() = nullptr;

void use_background_loads(bool on)
{
    background = on;
}

bool refresh_database(int force)
{
    if (!background)
        return reload_database(force);
    // A load under way reads the file as it was when the load began: a
    // signal for a file unchanged since then asks for nothing it does not
    // already give, and a change is read by one more load after it.
    std::FILE *stream = open_changed_database(load_under_way() && force != reload_for_change ? 0 : force);
    if (!stream)
        return false;
    start_loader();
    post({stream, nullptr, ++started_generation});
    // A small table is read in a moment: waiting that long puts it in before
    // the batch at hand is served, as a load in the loop would have.
    pollfd ready{ready_fd, POLLIN, 0};
    if (poll(&ready, 1, quick_load_ms) > 0)
        take_finished_load();
    return true;
}

int loader_ready_fd()
{
    return ready_fd;
}

bool load_under_way()
{
    return taken_generation != started_generation;
}

void take_finished_load()
{
    if (ready_fd < 0)
        return;
    std::uint64_t count;
    while (read(ready_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<finished_load> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(results);
    }
    // Of the tables finished meanwhile only the newest is put in place.
    finished_load *newest = nullptr;
    for (finished_load &done : taken)
        if (done.generation > taken_generation && (!newest || done.generation > newest->generation))
            newest = &done;
    for (finished_load &done : taken) {
        if (&done == newest)
            continue;
        if (done.stream)
            std::fclose(done.stream);
        if (done.table)
            post({nullptr, done.table, 0});
    }
    if (!newest)
        return;
    taken_generation = newest->generation;
    if (newest->table) {
        give_kept_reports(newest->reports);
        database *old = take_database();
        put_database(newest->table);
        post({nullptr, old, 0});
    } else {
        // Names to look up: the loop reads the file as it always has.
        std::rewind(newest->stream);
        clear_database();
        load_entries(newest->stream);
        std::fclose(newest->stream);
    }
    // The figures came with the table, counted on the thread that read it.
    note_full_load();
}

void wait_for_loads()
{
    while (load_under_way()) {
        pollfd ready{ready_fd, POLLIN, 0};
        if (poll(&ready, 1, -1) > 0)
            take_finished_load();
    }
}
