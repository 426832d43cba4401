#pragma once
// Whole inputs for the apply flow, built in code: a base game and a DLC as CIA files with their
// 3DS patch (deltas made by Debian's bsdiff), and a Steam installation with its patch; each with
// the outputs that patching them must give, byte for byte.

#include <filesystem>
#include <map>
#include <string>

#include "engine/formats/release_settings.hpp"
#include "tests/support/files.hpp"

namespace testing_support {

struct ds_fixture {
    std::filesystem::path patch;      // the .qzpatch file
    std::filesystem::path game_cia;   // base game
    std::filesystem::path dlc_cia;    // DLC
    buffer game_romfs;                // the base game's RomFS as a reader cuts it
    buffer dlc_romfs;
    buffer game_output;               // head + patched RomFS + foot
    buffer dlc_output;
    engine::release_settings settings;  // key, IV and both digests matching the files above
};

// Writes the files into `folder` (which must exist) under names with accents.
ds_fixture make_ds_fixture(const std::filesystem::path& folder);

struct steam_fixture {
    std::filesystem::path patch;
    std::filesystem::path install;  // the installation folder, "VELDR" inside `folder`
    std::filesystem::path output;   // where the patched copy goes: "VELDRFRPATCH" beside it
    // Relative path inside the installation -> content the output copy must hold afterwards
    // (patched files and untouched copies alike).
    std::map<std::string, buffer> expected;
    int listed = 0;   // entries in the patch
    int patched = 0;  // entries whose file digest matches
};

// An installation with three listed files under "nativeDX11x64" (the last of them `mismatched`
// times: its installed bytes differ from the digest the patch expects) and two unlisted files.
steam_fixture make_steam_fixture(const std::filesystem::path& folder, int mismatched = 0);

}  // namespace testing_support
