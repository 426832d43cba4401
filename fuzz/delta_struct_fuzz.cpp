// The delta applier on well-formed bsdiff 4 deltas built from the input, checked byte for byte
// against a plain reference applier; sometimes with one byte of the written delta changed or the
// delta cut short, to reach the error paths past the bzip2 layer.
//
// Input:
//   0  1  flags: bit 0 damage the delta, bit 1 the damage is a cut (else a changed byte),
//         bits 2-3 new size: 0 the sum of the lengths, 1 that plus the adjustment, 2 the adjustment
//         alone, 3 2^40 plus the adjustment; bit 4 diff stream one byte short, bit 5 extra stream
//         one byte short, bit 6 a cut-off entry after the control entries
//   1  1  new size adjustment, signed
//   2  1  number of control entries, modulo 16
//   3  2  damage position (u16 LE, modulo the delta size), 5 1 damage xor value
//   6  .. control entries, 3 signed bytes each: diff length, extra length, seek
//   .. ..  bytes of the diff then extra streams, continued by a fixed pattern when they run out
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "engine/files/thread_count.hpp"
#include "engine/streams/bsdiff.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using fuzz_support::buffer;
using fuzz_support::control_entry;

const buffer& old_file()
{
    return fuzz_support::delta_old_file();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6)
        return 0;
    const std::uint8_t flags = data[0];
    const std::int64_t adjust = std::int8_t(data[1]);
    const std::size_t count = data[2] % 16;
    const std::size_t damage_at = std::size_t(data[3]) | std::size_t(data[4]) << 8;
    const std::uint8_t damage_xor = data[5] == 0 ? 0xFF : data[5];
    std::size_t at = 6;

    std::vector<control_entry> entries;
    std::int64_t difftotal = 0, extratotal = 0;
    for (std::size_t i = 0; i < count && at + 3 <= size; ++i, at += 3) {
        const control_entry e{std::int8_t(data[at]), std::int8_t(data[at + 1]), std::int8_t(data[at + 2])};
        difftotal += std::max<std::int64_t>(e.diff, 0);
        extratotal += std::max<std::int64_t>(e.extra, 0);
        entries.push_back(e);
    }
    std::size_t pool = at;
    const auto next_byte = [&](std::size_t i) {
        return pool < size ? data[pool++] : std::uint8_t(i * 13 + 5);
    };
    buffer diff, extra;
    for (std::int64_t i = 0; i < difftotal; ++i)
        diff.push_back(next_byte(std::size_t(i)));
    for (std::int64_t i = 0; i < extratotal; ++i)
        extra.push_back(next_byte(std::size_t(i)));
    if ((flags & 0x10) && !diff.empty())
        diff.pop_back();
    if ((flags & 0x20) && !extra.empty())
        extra.pop_back();

    std::int64_t newsize = 0;
    switch ((flags >> 2) & 3) {
    case 0: newsize = difftotal + extratotal; break;
    case 1: newsize = difftotal + extratotal + adjust; break;
    case 2: newsize = adjust; break;
    default: newsize = (std::int64_t(1) << 40) + adjust; break;
    }

    // Bit 6: the control stream ends 8 bytes into one more entry.
    buffer delta = fuzz_support::write_delta(entries, diff, extra, newsize, (flags & 0x40) ? 8 : 0);

    const bool damaged = (flags & 1) != 0;
    if (damaged) {
        const std::size_t pos = damage_at % delta.size();
        if (flags & 2)
            delta.resize(pos);
        else
            delta[pos] ^= damage_xor;
    }

    std::optional<engine::bytes> got;
    try {
        got = engine::apply_delta(old_file(), delta, engine::default_thread_count());
    } catch (const std::runtime_error&) {
    }
    // Whatever the delta, a result has exactly the size its header declares.
    if (got && delta.size() >= 32) {
        std::uint64_t magnitude = 0;
        for (int i = 7; i >= 0; --i)
            magnitude = magnitude << 8 | delta[24 + std::size_t(i)];
        magnitude &= ~(std::uint64_t(1) << 63);  // the sign bit: "-0" is a new size of 0
        if (got->size() != magnitude)
            std::abort();
    }
    if (damaged)
        return 0;

    const std::optional<buffer> want = fuzz_support::reference_apply(old_file(), entries, diff, extra, newsize);
    if (want.has_value() != got.has_value())
        std::abort();
    if (want && !std::equal(want->begin(), want->end(), got->begin(), got->end()))
        std::abort();
    return 0;
}
