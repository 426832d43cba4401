#pragma once
// Named points in long writes where a test may stop the program: a test that kills the process at
// each point in turn checks that every moment leaves the files in a state that the next run can
// take up; a hook may also throw, as the system would fail that step (a thread that cannot start);
// and named numbers through which a test hands the program what real data give only by rare
// chance. The program itself never sets a hook, and reads nothing from its environment for it.

#include <cstdint>

namespace engine {

using fault_hook = void (*)(const char* step);

// Sets the process-wide hook that every fault_point() calls; nullptr (the default) removes it.
void set_fault_hook(fault_hook hook) noexcept;

// Calls the hook with `step` when one is set; otherwise does nothing.
void fault_point(const char* step);

using fault_number_hook = std::uint64_t (*)(const char* name);

// Sets the process-wide hook that every fault_number() asks; nullptr (the default) removes it.
void set_fault_number_hook(fault_number_hook hook) noexcept;

// What the hook gives for `name` when one is set; otherwise 0. Asked by the bzip2 reader for
// "bz2-false-mark": a bit of the stream that it takes for a magic as well, as a magic that turns up
// inside compressed data would be; and by an output for "named-temporary": when not 0, it writes
// through a named temporary file, as on a filesystem without unnamed ones.
std::uint64_t fault_number(const char* name);

}  // namespace engine
