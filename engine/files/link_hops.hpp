#pragma once
// How many symbolic links in a row are followed before a chain counts as a loop: the kernel's own
// limit (MAXSYMLINKS), so that the engine follows exactly what opening the path would.

namespace engine {

inline constexpr int kMaxLinkHops = 40;

}  // namespace engine
