/*
 * Passes buffers between two threads by advancing two running counts under one mutex, while the
 * bytes are filled and read outside it. A slot pointer stays with its side until ring_push or
 * ring_pop advances the count. Both sides wait on one condition variable, so every change notifies
 * all waiters to recheck their conditions.
 */
#include "engine/files/buffer_ring.hpp"

#include <algorithm>
#include <cassert>

namespace engine {

void start_buffer_ring(buffer_ring& ring, std::size_t slots, std::uint64_t capacity)
{
    // No lock is taken here, so this must finish before either side uses the ring.
    ring.slots.resize(std::max<std::size_t>(1, slots));
    for (bytes& slot : ring.slots)
        slot.reserve(capacity);
}

bytes* ring_empty_slot(buffer_ring& ring, std::stop_token stop)
{
    std::unique_lock lock(ring.mutex);
    const bool free = ring.changed.wait(lock, stop, [&] {
        return ring.take_error || ring.filled - ring.taken < ring.slots.size();
    });
    if (ring.take_error)
        std::rethrow_exception(ring.take_error);
    if (!free)
        return nullptr;
    // The counts never wrap to the slot count: with 3 slots, filled 7 and taken 5, two buffers
    // wait and slot 1 is next.
    return &ring.slots[ring.filled % ring.slots.size()];
}

void ring_push(buffer_ring& ring)
{
    const std::lock_guard lock(ring.mutex);
    if (ring.take_error)
        std::rethrow_exception(ring.take_error);
    assert(!ring.closed && ring.filled - ring.taken < ring.slots.size());
    ++ring.filled;
    ring.changed.notify_all();
}

void ring_close(buffer_ring& ring, std::exception_ptr failure)
{
    const std::lock_guard lock(ring.mutex);
    ring.closed = true;
    // The first failure is kept if the ring is closed again.
    if (!ring.fill_error)
        ring.fill_error = failure;
    ring.changed.notify_all();
}

void ring_drain(buffer_ring& ring)
{
    std::unique_lock lock(ring.mutex);
    ring.changed.wait(lock, [&] { return ring.take_error || ring.taken == ring.filled; });
    if (ring.take_error)
        std::rethrow_exception(ring.take_error);
}

bytes* ring_full_slot(buffer_ring& ring, std::stop_token stop)
{
    std::unique_lock lock(ring.mutex);
    const bool ready = ring.changed.wait(lock, stop, [&] { return ring.taken < ring.filled || ring.closed; });
    if (!ready || ring.take_error)
        return nullptr;
    // Checked before fill_error, so buffers filled before a failure are still delivered.
    if (ring.taken < ring.filled)
        return &ring.slots[ring.taken % ring.slots.size()];
    if (ring.fill_error)
        std::rethrow_exception(ring.fill_error);
    return nullptr;
}

void ring_pop(buffer_ring& ring)
{
    const std::lock_guard lock(ring.mutex);
    assert(ring.taken < ring.filled);
    ++ring.taken;
    ring.changed.notify_all();
}

void ring_abandon(buffer_ring& ring, std::exception_ptr failure)
{
    const std::lock_guard lock(ring.mutex);
    if (!ring.take_error)
        ring.take_error = failure;
    ring.changed.notify_all();
}

}  // namespace engine
