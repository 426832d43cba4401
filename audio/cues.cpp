#include "audio/cues.hpp"
// Placeholder until the sound cues land.
namespace audio {
bool init_audio(double) { return false; }
void close_audio() {}
void playmusic(const std::filesystem::path&) {}
void playsound(const std::filesystem::path&) {}
void queuemusic(const std::filesystem::path&) {}
void haltmusic() {}
}  // namespace audio
