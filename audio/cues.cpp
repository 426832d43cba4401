#include "audio/cues.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <SDL.h>
#include <SDL_mixer.h>
#include <alsa/asoundlib.h>

// Threads and locks. The cue calls run on the event thread; SDL runs the mixer on its audio
// thread and calls `on_music_finished` from there (or from inside Mix_HaltMusic) with its audio
// lock held. `starter` is our own thread: it starts the follow-on track, so that the track
// starts even while the event thread waits in a modal dialog or patches.
//
// Lock order: `stream.lock`, then SDL's audio lock (taken inside every Mix_* call), then
// `stream.wake_lock`. The hook takes nothing but `wake_lock`, and nobody calls into SDL while
// holding `wake_lock`, so the audio thread never waits on a lock held by a thread that waits
// for the audio lock.

namespace audio {
namespace {

struct music_stream {
    std::mutex lock;  // everything below except the wake fields
    bool open = false;
    Mix_Music* current = nullptr;
    std::filesystem::path current_file;
    bool current_loops = false;
    Mix_Music* follow_on = nullptr;  // loaded at queuemusic, so starting it costs nothing
    std::filesystem::path follow_on_file;
    unsigned follow_on_starts = 0;
    std::thread starter;

    std::mutex wake_lock;
    std::condition_variable wake;
    std::uint64_t finished_events = 0;  // how often the mixer reported a stopped track
    bool stopping = false;

    ~music_stream();
};

music_stream stream;

[[noreturn]] void fail_cue(const std::filesystem::path& wav, const char* reason)
{
    throw std::runtime_error("cannot load sound cue " + wav.string() + ": " + reason);
}

void SDLCALL on_music_finished()
{
    {
        std::lock_guard<std::mutex> guard(stream.wake_lock);
        ++stream.finished_events;
    }
    stream.wake.notify_one();
}

// With `stream.lock` held.
void release_current()
{
    if (stream.current) {
        Mix_HaltMusic();
        Mix_FreeMusic(stream.current);
        stream.current = nullptr;
    }
    stream.current_file.clear();
    stream.current_loops = false;
}

// With `stream.lock` held.
void drop_follow_on()
{
    if (stream.follow_on)
        Mix_FreeMusic(stream.follow_on);
    stream.follow_on = nullptr;
    stream.follow_on_file.clear();
}

// Without a device nothing can be loaded as music, but the file must still be a WAV that SDL
// decodes, so that a broken cue fails the same way with or without sound.
void check_wav(const std::filesystem::path& wav)
{
    SDL_AudioSpec spec;
    Uint8* samples = nullptr;
    Uint32 length = 0;
    if (!SDL_LoadWAV(wav.c_str(), &spec, &samples, &length))
        fail_cue(wav, SDL_GetError());
    SDL_FreeWAV(samples);
}

Mix_Music* load_music(const std::filesystem::path& wav)
{
    Mix_Music* music = Mix_LoadMUS(wav.c_str());
    if (!music)
        fail_cue(wav, Mix_GetError());
    return music;
}

// With `stream.lock` held. The follow-on track loops, like the theme it usually is.
void start_follow_on()
{
    release_current();
    stream.current = stream.follow_on;
    stream.current_file = std::move(stream.follow_on_file);
    stream.follow_on = nullptr;
    stream.follow_on_file.clear();
    stream.current_loops = true;
    ++stream.follow_on_starts;
    // On failure the stream stays silent: nobody waits on this thread to be told.
    if (Mix_PlayMusic(stream.current, -1) != 0)
        release_current();
}

void run_starter()
{
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> wait_guard(stream.wake_lock);
            stream.wake.wait(wait_guard,
                             [&] { return stream.stopping || stream.finished_events != seen; });
            if (stream.stopping)
                return;
            seen = stream.finished_events;
        }
        // The hook also fires for halted and replaced tracks, and a newer cue may have started
        // since: only a silent stream with a follow-on still pending means the track ended.
        std::lock_guard<std::mutex> guard(stream.lock);
        if (stream.follow_on && !Mix_PlayingMusic())
            start_follow_on();
    }
}

void play(const std::filesystem::path& wav, bool loop)
{
    std::lock_guard<std::mutex> guard(stream.lock);
    if (!stream.open) {
        check_wav(wav);
        return;
    }
    drop_follow_on();
    release_current();  // before loading: a file that fails to load leaves silence
    stream.current = load_music(wav);
    stream.current_file = wav;
    stream.current_loops = loop;
    if (Mix_PlayMusic(stream.current, loop ? -1 : 0) != 0) {
        const std::string reason = Mix_GetError();
        release_current();
        throw std::runtime_error("cannot play sound cue " + wav.string() + ": " + reason);
    }
}

}  // namespace

namespace {

// libasound writes every device it fails to open to standard error, and SDL tries several while
// it looks for one; the outcome is reported once, by the caller. SDL loads the same libasound,
// so the handler set here is the one its calls use.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

struct quiet_backends {
    quiet_backends() { snd_lib_error_set_handler(quiet_alsa); }
    ~quiet_backends() { snd_lib_error_set_handler(nullptr); }
    quiet_backends(const quiet_backends&) = delete;
    quiet_backends& operator=(const quiet_backends&) = delete;
};

}  // namespace

bool init_audio(double volume)
{
    std::lock_guard<std::mutex> guard(stream.lock);
    if (!stream.open) {
        const quiet_backends quiet;
        // Without this SDL installs its own SIGINT/SIGTERM handlers and the patcher would no
        // longer end on SIGTERM.
        if (!SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE))
            return false;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
            return false;
        if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, 2, 2048) != 0) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return false;
        }
        {
            std::lock_guard<std::mutex> wake_guard(stream.wake_lock);
            stream.stopping = false;
            stream.finished_events = 0;
        }
        stream.follow_on_starts = 0;
        Mix_HookMusicFinished(on_music_finished);
        stream.starter = std::thread(run_starter);
        stream.open = true;
    }
    Mix_VolumeMusic(int(volume * MIX_MAX_VOLUME + 0.5));
    return true;
}

void close_audio()
{
    std::thread starter;
    {
        std::lock_guard<std::mutex> guard(stream.lock);
        if (!stream.open)
            return;
        stream.open = false;
        starter = std::move(stream.starter);
    }
    {
        std::lock_guard<std::mutex> wake_guard(stream.wake_lock);
        stream.stopping = true;
    }
    stream.wake.notify_one();
    starter.join();  // outside `stream.lock`: the starter may be waiting for it

    std::lock_guard<std::mutex> guard(stream.lock);
    Mix_HookMusicFinished(nullptr);
    drop_follow_on();
    release_current();
    Mix_CloseAudio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

namespace {
// A program that ends without close_audio (an early exit included) must still stop the starter
// thread: a running std::thread destroyed at exit would abort the program.
music_stream::~music_stream()
{
    close_audio();
}
}  // namespace

void playmusic(const std::filesystem::path& wav)
{
    play(wav, true);
}

void playsound(const std::filesystem::path& wav)
{
    play(wav, false);
}

void queuemusic(const std::filesystem::path& wav)
{
    std::lock_guard<std::mutex> guard(stream.lock);
    if (!stream.open) {
        check_wav(wav);
        return;
    }
    drop_follow_on();
    stream.follow_on = load_music(wav);
    stream.follow_on_file = wav;
    // A jingle may have ended before its follow-on was set; the hook has fired already then.
    if (!Mix_PlayingMusic())
        start_follow_on();
}

void haltmusic()
{
    std::lock_guard<std::mutex> guard(stream.lock);
    if (!stream.open)
        return;
    drop_follow_on();
    Mix_HaltMusic();
}

stream_status music_status()
{
    std::lock_guard<std::mutex> guard(stream.lock);
    stream_status status;
    if (!stream.open)
        return status;
    status.current = stream.current_file;
    status.playing = stream.current && Mix_PlayingMusic();
    status.looping = stream.current_loops;
    status.follow_on = stream.follow_on_file;
    status.follow_on_starts = stream.follow_on_starts;
    status.volume = double(Mix_VolumeMusic(-1)) / MIX_MAX_VOLUME;
    return status;
}

}  // namespace audio
