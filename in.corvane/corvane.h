#pragma once

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include "settings.h"
#include "wire.h"

#include "deliver.h"
#include "request.h"

extern volatile sig_atomic_t reload_pending;
extern volatile sig_atomic_t dump_pending;

// Command line: sets the process settings; an unknown switch prints the usage
// text and exits with status 1.
void parse_arguments(int argc, char **argv);
[[noreturn]] void print_usage();
long inactivity_minutes();

void signal_catcher(int sig);

// Handles one datagram where no receive batch is taken (tools, tests):
// check, database check, then dispatch on op. A receive batch checks the
// database once, before its first message.
void handle_message(std::uint8_t *octets, std::size_t length, const sockaddr_in &sender);

// Serves again the parked requests whose names have been answered.
void serve_answered_requests();

// The receive side's system call, never waiting; tests stand in for it.
extern message_batch_fn receive_batch_hook;
int platform_receive_batch(int socket, mmsghdr *messages, unsigned count);

// Takes every datagram already queued on server_socket, up to a batch, and
// handles each in order; their replies and log lines leave together after.
void serve_receive_batch();

int corvane_main(int argc, char **argv);
