#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// What the agent and a press holder of any desktop share: how the holder is started, and how
// their small fixed-size messages cross the socket between them.
namespace pellum::lnx::holder {

// The holder's end of the socket, in its program.
constexpr int kSocket = 3;

// Starts this same program afresh (never a fork of a process that has threads) with argv, the
// socket's other end as kSocket and nothing else but the standard streams, in a process group of
// its own (out of the terminal's job control and of a signal to the agent's group, which it
// outlives to clean up), with no signal blocked or caught. Answers its pid, or -1.
pid_t spawn(int socketEnd, std::vector<std::string> argv);

// Waits up to a second for a holder whose socket is closed to leave (it releases what it holds
// first), then kills it; reaped either way.
void waitForEnd(pid_t child);

// Whether a socket was handed to this process as kSocket, as spawn hands it.
bool startedBySpawn();

// Sends one message without waiting; false when it did not go whole.
bool write(int fd, const void* message, std::size_t size);

// Reads one message, waiting at most waitMs (negative: without end). 0 on success, 1 when the
// other end closed, -1 when nothing came in time.
int read(int fd, void* message, std::size_t size, int waitMs);

// Milliseconds until t, for poll(): never negative, rounded up, at most a minute.
int millisUntil(std::chrono::steady_clock::time_point t);

}  // namespace pellum::lnx::holder
