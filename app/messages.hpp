#pragma once
// The message catalogue of the window: loaded once at start-up into state.UItxt, read by key.

#include <QString>

namespace app {

// Reads "UI/msg.json" of the resource tree into state.UItxt; throws std::runtime_error naming
// the file (and the key at fault) when the catalogue is refused.
void load_catalogue();

// The catalogue text under `key`; throws std::runtime_error when the key is missing.
QString msg(const char* key);

}  // namespace app
