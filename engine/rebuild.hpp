#pragma once
// Rebuilding a patched CIA file: head, new RomFS (the RomFS delta applied to the user's RomFS),
// foot, written as one new file into the output folder.

#include <filesystem>
#include <string>

#include "engine/ds_patch.hpp"
#include "engine/progress.hpp"

namespace engine {

struct ds_job {
    std::filesystem::path patchpath;
    std::filesystem::path ciapath;    // gamepath or dlcpath
    std::filesystem::path applypath;  // the output folder
    std::string outname;              // catalogue text "gamename" or "dlcname"
    aes_block key{};
    aes_block iv{};
};

// Each tells `report` when it starts (rebuild_game, rebuild_dlc) and writes one output file.
void patchgame(const ds_job& job, const progress_callback& report = {});
void patchdlc(const ds_job& job, const progress_callback& report = {});

}  // namespace engine
