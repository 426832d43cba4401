#pragma once
// Named points in long writes where a test may stop the program: a test that kills the process at
// each point in turn checks that every moment leaves the files in a state that the next run can
// take up. A hook may also throw, as the system would fail that step (a thread that cannot start).
// The program itself never sets a hook, and reads nothing from its environment for it.

namespace engine {

using fault_hook = void (*)(const char* step);

// Sets the process-wide hook that every fault_point() calls; nullptr (the default) removes it.
void set_fault_hook(fault_hook hook) noexcept;

// Calls the hook with `step` when one is set; otherwise does nothing.
void fault_point(const char* step);

}  // namespace engine
