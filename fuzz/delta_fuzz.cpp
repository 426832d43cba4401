// The delta applier on any bytes: the first two give the size of a fixed old file (their low 12
// bits), the rest is the delta. Failures must be clean errors, never a crash, an out-of-bounds
// access or a hang. Starting threads costs more than a whole one-thread run, so one input in
// sixteen, picked by a hash of all its bytes, decodes on 2 threads and the others on the caller's
// alone: the fuzzer keeps the inputs that reached the threaded path, and a choice by one byte
// would be kept by most of their mutations, but a hash picks again for every mutation.
//
// Inputs are capped at 64 KiB and the old file at 4 KiB: what matters here is the header and
// stream checks, and large inputs only spend the time in libbz2.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/streams/bsdiff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    const std::size_t oldsize = (std::size_t(data[0]) << 8 | data[1]) % 4096;
    std::vector<std::uint8_t> old(oldsize);
    for (std::size_t i = 0; i < oldsize; ++i)
        old[i] = std::uint8_t(i * 31 + 7);
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    const unsigned threads = hash % 16 == 0 ? 2 : 1;
    try {
        (void)engine::apply_delta(old, engine::byte_view(data + 2, size - 2), threads);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
