// The sound cues on SDL's dummy audio driver (it consumes samples in real time, like a sound
// card), and without any audio device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/cues.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Each entry is a file stem that cue() turns into a path, so a new name here needs a WAV of that
// name under resources/sound.
const char* const kCues[] = {"open",   "close",    "objection", "prendca",  "main",    "credits",
                             "applied", "explore0", "explore1",  "explore2", "explore3"};

// The tests compare this path with the status fields current and follow_on, so the player has to
// report a path just as it was given.
fs::path cue(const std::string& name)
{
    return fs::path(CORVANE_SOURCE_DIR) / "resources" / "sound" / (name + ".wav");
}

// Sleeps on this thread until `done` holds; false after 15 s. Nothing here drives the stream.
bool sleep_until(const std::function<bool()>& done)
{
    // 300 rounds of 50 ms make the 15 s; the checks themselves and late wake-ups can only add to
    // it.
    for (int i = 0; i < 300; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more look after the last sleep, so that a condition met during the final 50 ms still
    // counts.
    return done();
}

// Files no cue can be made from: missing, empty, and text in place of a WAV.
struct bad_cues {
    scratch_dir dir;
    std::vector<fs::path> files;
    bad_cues()
    {
        // Only the path is recorded and nothing is written, which is what makes this file the
        // missing one.
        files.push_back(dir.path / "absent.wav");
        files.push_back(dir.path / "vide.wav");
        write_bytes(files.back(), {});
        files.push_back(dir.path / "texte.wav");
        // The text opens with the four letters of a real WAV header, so looking at that tag alone
        // would not be enough to refuse it.
        const std::string text = "RIFF? non, juste du texte";
        write_bytes(files.back(), buffer(text.begin(), text.end()));
    }
};

// Tests sharing a process each open and close audio anew. Some expect follow_on_starts to be 0
// after another test has raised it to 1, so the count must not carry over.
struct DummyDevice : ::testing::Test {
    void SetUp() override
    {
        // Whatever the environment says: these tests need a device that is always there.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // A fatal failure here makes gtest skip the test body but still run TearDown, so
        // close_audio is also called after a failed init_audio.
        ASSERT_TRUE(audio::init_audio(0.1));
    }
    void TearDown() override { audio::close_audio(); }
};

}  // namespace

TEST_F(DummyDevice, EveryCuePlaysAtATenthOfFullVolume)
{
    for (const char* name : kCues) {
        SCOPED_TRACE(name);
        audio::playsound(cue(name));
        // Read straight after the call: the cue plays in real time and would later end by itself,
        // turning playing to false.
        const audio::stream_status status = audio::music_status();
        EXPECT_EQ(status.current, cue(name));
        EXPECT_TRUE(status.playing);
        EXPECT_FALSE(status.looping);
    }
    audio::haltmusic();
    EXPECT_FALSE(audio::music_status().playing);
    audio::playmusic(cue("main"));
    const audio::stream_status status = audio::music_status();
    EXPECT_TRUE(status.playing);
    EXPECT_TRUE(status.looping);
    // 0.1 is the volume given in SetUp. The margin admits a volume held in coarse steps, for
    // example 13/128, about 0.102.
    EXPECT_NEAR(status.volume, 0.1, 0.01);
}

TEST_F(DummyDevice, QueuedTrackStartsLoopedAfterTheJingleWhileThisThreadSleeps)
{
    audio::playsound(cue("open"));
    audio::queuemusic(cue("explore0"));
    audio::stream_status status = audio::music_status();
    EXPECT_EQ(status.current, cue("open"));
    EXPECT_EQ(status.follow_on, cue("explore0"));
    EXPECT_EQ(status.follow_on_starts, 0u);

    // Waiting for exactly 1 works because the follow-on loops, and its repeats must not count as
    // further starts.
    ASSERT_TRUE(sleep_until([] { return audio::music_status().follow_on_starts == 1; }));
    status = audio::music_status();
    EXPECT_EQ(status.current, cue("explore0"));
    EXPECT_TRUE(status.playing);
    EXPECT_TRUE(status.looping);
    EXPECT_TRUE(status.follow_on.empty());
}

TEST_F(DummyDevice, ALaterCueOrAHaltDropsThePendingFollowOn)
{
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"playmusic", [] { audio::playmusic(cue("main")); }},
        {"haltmusic", [] { audio::haltmusic(); }},
        {"playsound", [] { audio::playsound(cue("close")); }},  // last: its end is awaited
    };
    for (const auto& [name, later_cue] : cases) {
        SCOPED_TRACE(name);
        audio::playsound(cue("open"));
        audio::queuemusic(cue("explore0"));
        // If the queued track survived this call in the last round, it would start looping after
        // "close" and the wait below would run out.
        later_cue();
        EXPECT_TRUE(audio::music_status().follow_on.empty());
    }
    // "close" ends on its own and nothing follows it.
    ASSERT_TRUE(sleep_until([] { return !audio::music_status().playing; }));
    const audio::stream_status status = audio::music_status();
    // A cue that ended by itself is still named in current, whereas a failed load leaves current
    // empty.
    EXPECT_EQ(status.current, cue("close"));
    EXPECT_EQ(status.follow_on_starts, 0u);
}

TEST_F(DummyDevice, AFileThatCannotBeLoadedThrowsAtItsCall)
{
    const bad_cues bad;
    for (const fs::path& file : bad.files) {
        SCOPED_TRACE(file.filename().string());
        // A broken jingle or track: the previous one is already released, silence remains.
        for (auto play : {audio::playmusic, audio::playsound}) {
            // Restarted for each player function, so that there is a sounding track for the failed
            // load to release.
            audio::playmusic(cue("main"));
            try {
                play(file);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
            }
            EXPECT_FALSE(audio::music_status().playing);
            EXPECT_TRUE(audio::music_status().current.empty());
        }
        // A broken follow-on leaves the jingle sounding, with nothing to follow it.
        audio::playsound(cue("open"));
        // The error has to come out of the queuing call itself, not later when the jingle ends and
        // the track is due.
        EXPECT_THROW(audio::queuemusic(file), std::runtime_error);
        EXPECT_TRUE(audio::music_status().playing);
        EXPECT_TRUE(audio::music_status().follow_on.empty());
    }
}

TEST(SilentMode, WithoutADeviceCuesStillCheckTheirFilesAndPlayNothing)
{
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    // Copied because the setenv below may invalidate the pointer getenv returned. The pointer
    // itself then serves only to tell an unset variable from an empty one.
    const std::string saved = driver ? driver : "";
    setenv("SDL_AUDIODRIVER", "aucun_pilote", 1);
    // The result is kept and asserted only after the environment is restored, since a failing
    // ASSERT leaves the test at once.
    const bool opened = audio::init_audio(0.1);
    if (driver)
        setenv("SDL_AUDIODRIVER", saved.c_str(), 1);
    else
        unsetenv("SDL_AUDIODRIVER");
    ASSERT_FALSE(opened);

    audio::playmusic(cue("main"));
    audio::playsound(cue("open"));
    audio::queuemusic(cue("explore0"));
    audio::haltmusic();
    const audio::stream_status status = audio::music_status();
    EXPECT_TRUE(status.current.empty());
    EXPECT_FALSE(status.playing);
    EXPECT_TRUE(status.follow_on.empty());

    const bad_cues bad;
    for (const fs::path& file : bad.files) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_THROW(audio::playmusic(file), std::runtime_error);
        EXPECT_THROW(audio::playsound(file), std::runtime_error);
        EXPECT_THROW(audio::queuemusic(file), std::runtime_error);
    }
    // No fixture does this here; closing must also work when no device was ever opened.
    audio::close_audio();
}
