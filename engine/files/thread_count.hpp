#pragma once
// How many threads the engine's work runs on, and starting them.
//
// The count is decided once, where the user gives it or a front end picks the default, and the
// engine takes it as it is (at least 1, which means the caller's thread alone). A thread that the
// system refuses is no failure: the work goes on with the threads it has, down to the caller's.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace engine {

// Threads beyond this many per processor of the process only take memory: the decoding is bound
// by the processors, and the copying by the disks long before.
inline constexpr unsigned kThreadsPerProcessor = 2;

// The processors this process may run on (its CPU affinity mask, which taskset and cgroups narrow),
// or every processor of the machine when the mask cannot be read; at least 1.
unsigned default_thread_count();

// Fails when `threads` is 0: the engine's functions take the count decided before they are called.
void require_threads(unsigned threads);

// What an asked count (at least 1) becomes: no more than kThreadsPerProcessor for each processor
// of the process.
unsigned useful_thread_count(unsigned asked);

// The address space this process may still map under its limit (RLIMIT_AS: `prlimit --as`,
// `ulimit -v`), or UINT64_MAX when it has none.
std::uint64_t address_space_left();

// How many of `wanted` more threads the address space left can hold, each with its stack and its
// malloc arena, with as much again left for the work: `wanted` when the address space has no limit.
unsigned threads_that_fit(unsigned wanted);

// Starts `body` on `thread` and says true; says false, `thread` left empty, when the system gives
// no more threads (the process's or the system's thread limit, no room for a stack), or when what
// a thread takes of a limited address space (its stack and its malloc arena) would leave less than
// as much again for the work, so that the caller goes on with the threads it has and the room to
// do the work on them. A fault hook may refuse the thread at the step "thread-start" by throwing
// std::system_error.
bool start_thread(std::jthread& thread, std::function<void(std::stop_token)> body);

// Starts up to `wanted` threads running `body` into `threads`: as many as threads_that_fit() and
// start_thread() allow. Returns the number started.
unsigned start_threads(std::vector<std::jthread>& threads, unsigned wanted,
                       const std::function<void(std::stop_token)>& body);

}  // namespace engine
