#pragma once
// The jobs layer, the top of the engine: the two jobs a patch asks for, the 3DS rebuild (with
// its output step) and the Steam apply. It may include every layer below.
//
// Rebuilding a patched CIA file: head, new RomFS (the RomFS delta applied to the user's RomFS),
// foot, written as one new file into the output folder.

#include <filesystem>
#include <functional>
#include <string>

#include "engine/formats/ds_patch.hpp"
#include "engine/files/progress.hpp"

namespace engine {

struct ds_job {
    std::filesystem::path patchpath;
    std::filesystem::path ciapath;    // gamepath or dlcpath
    std::filesystem::path applypath;  // the output folder
    std::string outname;              // catalogue text "gamename" or "dlcname"
    aes_block key{};
    aes_block iv{};
    unsigned threads = 1;  // for the delta's decoding and the writing, at least 1 (1: no thread)
    // Called once the output file is complete and before it takes its name; a throw leaves nothing
    // under that name. A caller that checks the user's file while the rebuild runs waits there.
    std::function<void()> before_output;
};

// Each tells `report` when it starts (rebuild_game, rebuild_dlc), then, for a RomFS of more than a
// few MiB, of the new RomFS bytes made (bytes_done of bytes_total, the delta's new size) every few
// MiB, and writes one output file. The user's RomFS is read by position and the new one written as
// it is made, so memory does not grow with either.
void patchgame(const ds_job& job, const progress_callback& report = {});
void patchdlc(const ds_job& job, const progress_callback& report = {});

}  // namespace engine
