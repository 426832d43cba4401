#pragma once
// Rebuilding a patched CIA file: head, new RomFS (the RomFS delta applied to the user's RomFS),
// foot, written as one new file into the output folder.

#include <filesystem>
#include <string>

#include "engine/ds_patch.hpp"

namespace engine {

struct ds_job {
    std::filesystem::path patchpath;
    std::filesystem::path ciapath;    // gamepath or dlcpath
    std::filesystem::path applypath;  // the output folder
    std::string outname;              // catalogue text "gamename" or "dlcname"
    aes_block key{};
    aes_block iv{};
};

void patchgame(const ds_job& job);
void patchdlc(const ds_job& job);

}  // namespace engine
