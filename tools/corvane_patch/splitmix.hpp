#pragma once
// splitmix64, the generator of made-up bytes for the demo kit and the benchmarks: small, and the
// same numbers on every platform and compiler, so that what it makes is the same on every run.

#include <cstdint>

namespace tools {

struct random_source {
    std::uint64_t state;
};

inline std::uint64_t next(random_source& r)
{
    std::uint64_t z = (r.state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

}  // namespace tools
