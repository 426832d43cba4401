#pragma once
// The browse handlers of the mode rows and the RomFS digest check of a chosen CIA file.

#include <QString>

#include "engine/files/bytes.hpp"

namespace app {

// True when the MD5 of `source` is `hash`; plays the cues of the outcome and shows the digest
// error when it is not.
bool verifyhash(engine::byte_view source, const QString& hash);
void exploregame();
void exploredlc();
void exploreoutput();
void exploreSteamFolder();

}  // namespace app
