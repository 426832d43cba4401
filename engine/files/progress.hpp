#pragma once
// Progress of long engine work as plain events. The engine words nothing: each front end turns an
// event into its own text (the window's progress label, the command line's bar).

#include <cstdint>
#include <functional>
#include <string>

namespace engine {

enum class progress_stage {
    digest,         // a CIA file's RomFS is digested as it is read; name: the CIA file
    rebuild_game,   // the base-game CIA file is rebuilt; name: the user's CIA file
    rebuild_dlc,    // the DLC CIA file is rebuilt; name: the user's CIA file
    cleaning,       // a hidden copy that a stopped apply left beside the installation was removed;
                    // name: that folder
    left_behind,    // such a copy could not be removed whole (a mount inside it, a refusal) and
                    // stays; name: that folder
    copying,        // the Steam installation is copied; name: the installation folder
    reading_patch,  // the Steam patch is read; name: the patch file
    patching_file,  // one file entry is patched; index, count, name: the entry's name
    done,           // the Steam work ran to its end
};

struct progress {
    progress_stage stage = progress_stage::done;
    std::uint64_t index = 0;  // patching_file: the entry, counted from 0
    std::uint64_t count = 0;  // patching_file: how many entries the table announces
    std::string name;
    std::uint64_t bytes_done = 0;   // 0 when unknown
    std::uint64_t bytes_total = 0;  // 0 when unknown
};

// Called on the thread that does the work: once when a stage starts (bytes_done 0), then, for the
// digest, the rebuilds and a large patched file, again every few MiB with the bytes done of the
// total and once at its end. An empty function is never called.
//
// A callback stops the work by throwing work_stopped: the work then ends as by a failure, leaving
// no output of its own behind (what it was writing is removed, never given its name), and the
// exception reaches the caller as it was thrown. It is no std::exception, so that no handler of
// failures takes it for one.
using progress_callback = std::function<void(const progress&)>;

struct work_stopped {};

// Bytes between two reports of the bytes done within a stage: a small input gives none beyond the
// stage's start.
constexpr std::uint64_t kProgressEvery = std::uint64_t(8) << 20;

// Sends `event` to `on_progress`, when there is anyone to tell.
void tell(const progress_callback& on_progress, const progress& event);

// Decides which counts of bytes done are worth a report: the first past each kProgressEvery, and
// the end of the stage.
struct progress_throttle {
    std::uint64_t reported = 0;
    // Whether `done` of `total` is due, counting it as reported when it is.
    bool due(std::uint64_t done, std::uint64_t total);
};

}  // namespace engine
