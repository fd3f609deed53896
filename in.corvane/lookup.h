#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/select.h>
#include <time.h>

// Name resolution goes through one asynchronous resolver whose sockets the
// service loop waits on beside its own, so that no name ever holds up the
// serving of other requests.

// Blocks for at most resolve_bound_ms. While a database load collects its
// names (below), it answers from what the load has resolved instead.
int lookup_host_addr(const char *name, in_addr_t *address);
int class_netmask(in_addr_t address, in_addr_t *mask);
const std::uint8_t *lookup_hw_by_name(const char *name, int type);

inline constexpr std::size_t resolver_name_size = 256;  // a DNS name and its zero octet
inline constexpr int resolve_bound_ms = 2000;           // for one request, and for one load
inline constexpr int negative_cache_seconds = 5;
inline constexpr int longest_cache_seconds = 24 * 60 * 60;
inline constexpr std::size_t cache_sets = 256;
inline constexpr std::size_t cache_ways = 4;
inline constexpr std::size_t max_queries = 1024;     // questions out at once
// Questions one source (the address a request came from: a relay agent,
// or a client that is not relayed) may have out at once, so that no source
// keeps the others from asking. A source with its share out gives up its
// oldest question for its newest.
inline constexpr std::size_t max_questions_per_source = 16;
// Questions given up that the name servers may still answer, at most.
inline constexpr std::size_t max_given_up_questions = max_queries;
inline constexpr std::size_t max_resolver_sockets = 16;

// A name a client asked for: 0 and its address, -1 when it has none, or
// lookup_waiting when the answer is still to come (the question is out).
inline constexpr int lookup_waiting = 1;
// source: the address the request came from, whose questions out are
// limited; 0 for none.
int resolve_client_name(const char *name, in_addr_t *address, in_addr_t source = 0);

// Told of every answer that comes to a question: 0 and the address, or -1
// when the name has none. Requests parked for a name learn of it here.
using client_answer_fn = void (*)(const char *name, int result, in_addr_t address);
extern client_answer_fn client_answer_hook;

// The service loop's side: the resolver's sockets join the wait, which lasts
// no longer than resolver_wait_ms (-1: the resolver has nothing under way);
// after it, the resolver handles its sockets, timeouts and late requests.
void resolver_add_sockets(fd_set *readers, fd_set *writers, int *max_fd);
int resolver_wait_ms();
void resolver_after_wait(const fd_set *readers, const fd_set *writers);

// Database loads: while collecting, names that need a question are asked at
// once and answered as unresolved; resolve_collected_names then waits, one
// bound for all of them, and a second pass answers from the results.
void begin_collecting_names();
bool names_were_missing();  // a collected name needed a question
void resolve_collected_names();
void end_collecting_names();

// A loader thread never touches the resolver, which belongs to the service
// loop: while its thread is off limits, lookup_host_addr answers no address
// and notes that a name was asked for.
void set_resolver_off_limits(bool off);
bool resolver_off_limits();
bool resolver_was_needed();

// Tests: the name servers to ask ("host:port,..."), no search domains.
int resolver_use_servers(const char *servers);
// Milliseconds of a monotonic clock; tests may move it.
using resolver_clock_fn = std::int64_t (*)();
extern resolver_clock_fn resolver_clock;
void resolver_forget_cache();
// When set, a client's question goes here instead of to the name servers;
// the stand-in answers it later, once, with resolver_answer (found, or the
// name has no address; ttl in seconds). Tests and the fuzzer stand in.
using client_question_fn = void (*)(const char *name, void *question);
extern client_question_fn client_question_hook;
void resolver_answer(void *question, bool found, in_addr_t address, int ttl);
