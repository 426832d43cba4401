#pragma once
// The program's real ways out: the toolkit's modal dialogs, the desktop's browser launcher, the
// sound cues of the resource tree on SDL2_mixer, and real threads.

#include "app/state.hpp"

namespace app {

seams real_seams();

}  // namespace app
