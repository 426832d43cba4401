#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/buffer_ring.hpp"

namespace {

// Buffer `i` holds `i % 7 + 1` bytes, each `i` (mod 256), so order and contents both show.
void fill(engine::bytes& slot, std::uint64_t i)
{
    slot.assign(i % 7 + 1, std::uint8_t(i));
}

bool holds(const engine::bytes& slot, std::uint64_t i)
{
    return slot == engine::bytes(i % 7 + 1, std::uint8_t(i));
}

std::string message_of(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

// Buffers pass in order and intact through rings of one to four buffers, whichever side runs on
// the new thread, and the filling side is never more than a ring ahead.
TEST(BufferRing, PassesEveryBufferInOrderWithinTheRing)
{
    constexpr std::uint64_t kCount = 2000;
    for (const std::size_t slots : {1u, 2u, 4u}) {
        for (const bool filler_on_thread : {true, false}) {
            SCOPED_TRACE(std::to_string(slots) + (filler_on_thread ? " slots, filler on a thread" : " slots, taker on a thread"));
            engine::buffer_ring ring;
            engine::start_buffer_ring(ring, slots, 8);
            std::atomic<std::uint64_t> pushed{0};
            std::vector<std::uint64_t> wrong;  // the indices taken out of order, or ahead of the ring
            const auto produce = [&] {
                for (std::uint64_t i = 0; i < kCount; ++i) {
                    fill(*engine::ring_empty_slot(ring), i);
                    engine::ring_push(ring);
                    ++pushed;
                }
                engine::ring_close(ring);
            };
            const auto consume = [&] {
                std::uint64_t i = 0;
                while (const engine::bytes* slot = engine::ring_full_slot(ring)) {
                    if (!holds(*slot, i) || pushed.load() > i + slots)
                        wrong.push_back(i);
                    engine::ring_pop(ring);
                    ++i;
                }
                if (i != kCount)
                    wrong.push_back(i);
            };
            {
                std::jthread other = filler_on_thread ? std::jthread(produce) : std::jthread(consume);
                if (filler_on_thread)
                    consume();
                else
                    produce();
            }
            EXPECT_EQ(wrong, std::vector<std::uint64_t>{});
        }
    }
}

// The filling side's failure reaches the taker after the buffers filled before it; the taking
// side's failure reaches the filler at its next step (asking for a buffer, handing one on, or
// waiting for the ring to empty), and the buffers still waiting are dropped.
TEST(BufferRing, CarriesEachSidesFailureToTheOther)
{
    {
        engine::buffer_ring ring;
        engine::start_buffer_ring(ring, 2, 8);
        std::jthread filler([&] {
            for (std::uint64_t i = 0; i < 5; ++i) {
                fill(*engine::ring_empty_slot(ring), i);
                engine::ring_push(ring);
            }
            engine::ring_close(ring, std::make_exception_ptr(std::runtime_error("cannot read x: EIO")));
        });
        std::uint64_t taken = 0;
        std::exception_ptr failure;
        try {
            while (const engine::bytes* slot = engine::ring_full_slot(ring)) {
                EXPECT_TRUE(holds(*slot, taken));
                engine::ring_pop(ring);
                ++taken;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(taken, 5u);
        ASSERT_TRUE(failure);
        EXPECT_EQ(message_of(failure), "cannot read x: EIO");
    }

    enum class step { empty_slot, push, drain };
    for (const step at : {step::empty_slot, step::push, step::drain}) {
        SCOPED_TRACE(int(at));
        engine::buffer_ring ring;
        engine::start_buffer_ring(ring, 3, 8);
        fill(*engine::ring_empty_slot(ring), 0);
        engine::ring_push(ring);
        engine::bytes* next = engine::ring_empty_slot(ring);
        fill(*next, 1);
        if (at == step::drain)
            engine::ring_push(ring);
        std::jthread taker([&] {
            const engine::bytes* slot = engine::ring_full_slot(ring);
            EXPECT_TRUE(slot && holds(*slot, 0));
            engine::ring_abandon(ring, std::make_exception_ptr(std::runtime_error("disk full")));
        });
        taker.join();
        std::exception_ptr failure;
        try {
            if (at == step::empty_slot)
                (void)engine::ring_empty_slot(ring);
            else if (at == step::push)
                engine::ring_push(ring);
            else
                engine::ring_drain(ring);
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(message_of(failure), "disk full");
        EXPECT_EQ(engine::ring_full_slot(ring), nullptr);  // what waited is dropped
    }
}

// A side waiting on the other (a full ring, an empty ring) ends its wait with no buffer when its
// thread is told to stop, so a thread whose partner went away is joined, never left waiting.
TEST(BufferRing, AStopEndsEitherWait)
{
    for (const bool filler : {true, false}) {
        SCOPED_TRACE(filler ? "filler waits for room" : "taker waits for a buffer");
        engine::buffer_ring ring;
        engine::start_buffer_ring(ring, 1, 8);
        if (filler) {
            fill(*engine::ring_empty_slot(ring), 0);
            engine::ring_push(ring);
        }
        std::atomic<bool> ended_empty{false};
        {
            std::jthread waiter([&](std::stop_token stop) {
                ended_empty = (filler ? engine::ring_empty_slot(ring, stop) : engine::ring_full_slot(ring, stop)) == nullptr;
            });
        }
        EXPECT_TRUE(ended_empty.load());
    }
}
