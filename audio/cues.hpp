#pragma once
// The single music stream on which every sound cue plays (SDL2_mixer's music channel).

#include <filesystem>

namespace audio {

// Initialises SDL's audio and the mixer and sets the music volume (0 to 1). Without a usable
// audio device the patcher runs silent: returns false and every later call is a no-op that
// still checks its file.
bool init_audio(double volume);
void close_audio();

// Releases the current track, loads `wav` and plays it looped without end; throws when the
// file cannot be loaded.
void playmusic(const std::filesystem::path& wav);
// The same, played once.
void playsound(const std::filesystem::path& wav);
// Makes `wav` the follow-on track, started when the current track ends on its own.
void queuemusic(const std::filesystem::path& wav);
// Stops the current track.
void haltmusic();

}  // namespace audio
