#pragma once
// Shows an outcome of the apply flow in the window: its cues, then its pop-up.

#include <optional>

#include <QString>

#include "engine/files/progress.hpp"
#include "flow/outcome_texts.hpp"

namespace app {

// Plays the report's cues in order, then opens its error or success pop-up. What a cue or a pop-up
// throws escapes, as from the handler itself.
void present(const flow::report& report);

// The progress label's text for one event of the engine: the Steam stages only.
std::optional<QString> avancement_text(const engine::progress& event);

}  // namespace app
