#pragma once
// The single music stream on which every sound cue plays (SDL2_mixer's music channel).
//
// At most one track sounds at a time and every cue cuts off what was playing. A follow-on track
// set by `queuemusic` starts, looped without end, when the current track ends on its own; it
// starts even while the event thread is blocked, because a small thread owned by this module
// starts it. Any later `playmusic`, `playsound` or `haltmusic` drops a follow-on track that has
// not started yet.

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
// Makes `wav` the follow-on track, started when the current track ends on its own; it is
// loaded at once, so a file that cannot be loaded throws here. When the stream is already
// silent, it starts at once.
void queuemusic(const std::filesystem::path& wav);
// Stops the current track.
void haltmusic();

// What the stream is doing, for tests and diagnostics. All fields stay empty or false while
// the patcher runs silent.
struct stream_status {
    std::filesystem::path current;    // file of the current track, empty when there is none
    bool playing = false;             // the current track is sounding
    bool looping = false;             // the current track loops without end
    std::filesystem::path follow_on;  // the pending follow-on track, empty when there is none
    unsigned follow_on_starts = 0;    // follow-on tracks started since init_audio
    double volume = 0;                // the music volume, 0 to 1
};
stream_status music_status();

}  // namespace audio
