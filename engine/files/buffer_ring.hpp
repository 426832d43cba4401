#pragma once
// A bounded ring of byte buffers between two threads: one fills buffers, the other takes them in
// the order they were filled and gives them back to be filled again. Memory stays at the ring's
// buffers whatever the amount that passes through it, and each side waits only when the other is
// a whole ring behind or ahead.
//
// Either side may fail. The filling side closes the ring with its failure, which the taking side
// gets once it has taken every buffer filled before it; the taking side abandons the ring with its
// failure, which the filling side gets at its next step, the buffers still waiting dropped. A
// thread's stop token given to a wait ends that wait with no buffer, so a side that was told to
// stop (its std::jthread going out of scope) never waits on.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stop_token>
#include <vector>

#include "engine/files/bytes.hpp"

namespace engine {

struct buffer_ring {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<bytes> slots;
    std::uint64_t filled = 0;  // buffers handed on by the filling side, since the start
    std::uint64_t taken = 0;   // buffers given back by the taking side, since the start
    bool closed = false;       // the filling side hands on no more
    std::exception_ptr fill_error;  // why the filling side stopped, after its buffers
    std::exception_ptr take_error;  // why the taking side stopped: the filling side stops too
};

// Gives the ring `slots` buffers (at least 1) with room for `capacity` bytes each.
void start_buffer_ring(buffer_ring& ring, std::size_t slots, std::uint64_t capacity);

// Filling side. The next buffer to fill, once it is free (its bytes are the filler's to size and
// write until ring_push); nullptr when `stop` was requested. Throws the taking side's failure.
bytes* ring_empty_slot(buffer_ring& ring, std::stop_token stop = {});
// Hands on the buffer from ring_empty_slot, with the bytes it holds (its size). Throws the taking
// side's failure, the buffer then dropped.
void ring_push(buffer_ring& ring);
// No more buffers come; `failure` (may be empty) is why.
void ring_close(buffer_ring& ring, std::exception_ptr failure = {});
// Waits until every buffer handed on was given back; throws the taking side's failure.
void ring_drain(buffer_ring& ring);

// Taking side. The next filled buffer, in order; nullptr once the ring is closed and every buffer
// was taken, or when `stop` was requested. Throws the filling side's failure once the buffers
// filled before it were taken.
bytes* ring_full_slot(buffer_ring& ring, std::stop_token stop = {});
// Gives back the buffer from ring_full_slot, to be filled again.
void ring_pop(buffer_ring& ring);
// The taking side stops for `failure` (not empty): the filling side gets it, and the buffers waiting are dropped.
void ring_abandon(buffer_ring& ring, std::exception_ptr failure);

}  // namespace engine
