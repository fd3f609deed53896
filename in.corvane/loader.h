#pragma once

// Reloads beside the service loop. Once background loads are on, a changed
// or signalled configuration file is read by a loader thread into a
// database of its own while the loop goes on answering from the one it has;
// the loop puts the new one in between two batches and the loader thread
// frees the old. The two share nothing while a load runs: the loader's
// reports wait for the loop to give them, and a file that names hosts the
// resolver must look up is read by the loop itself, as before.

// The daemon turns them on after its first load; until then, and in every
// other program, refresh_database is reload_database.
void use_background_loads(bool on);
// What the loop calls where it would call reload_database: starts a load of
// the file when it is forced or has changed, and waits for it at most
// quick_load_ms; true when a load was started. A load that has begun is
// always finished, so a storm of signals cannot keep every table out:
// while one is under way only a change of the file starts another, which
// begins when it is done (and stands for every change meanwhile).
inline constexpr int quick_load_ms = 5;
// A force of reload_for_change is a change the file's stamp does not show
// (a host directory's): it starts a load even while one is under way.
inline constexpr int reload_for_change = 2;
bool refresh_database(int force);
// The descriptor that turns readable when a load has finished, or -1 while
// none has been started.
int loader_ready_fd();
// Takes what the loader has finished: gives the load's reports, then puts
// its database in place of the one served so far and notes the load in the
// load figures. Only between batches.
void take_finished_load();
// Whether a load has been started whose database is not yet in place.
bool load_under_way();
// Blocks until nothing is under way, taking what finishes; for tests.
void wait_for_loads();
// Called on the loader thread when a load has read its file, before its
// table goes to the loop; null but in tests, which gate a load with it.
extern void (*load_read_hook)();
