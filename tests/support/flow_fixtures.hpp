#pragma once
// Whole inputs for the tests, built in code: a base game and a DLC as CIA files with their 3DS
// patch (deltas made by Debian's bsdiff), and a Steam installation with its patch; each with the
// outputs that patching them must give, byte for byte. The one place where tests lay these out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "engine/formats/release_settings.hpp"
#include "tests/support/files.hpp"
#include "tests/support/install_tree.hpp"
#include "tests/support/patch_writer.hpp"

namespace testing_support {

// `old` with a few bytes changed, some inserted inside and some appended: a delta with diff,
// extra and copy parts.
buffer edited(const buffer& old, std::uint32_t seed);

// Sizes of the 3DS inputs. RomFS sizes are in 512-byte units, so that a reader gives the RomFS
// back exactly.
struct ds_options {
    std::size_t game_units = 8;
    std::size_t dlc_units = 5;         // the DLC's largest content
    std::size_t dlc_small_units = 0;   // a smaller DLC content before it (0: none)
    std::size_t game_head = 700, game_foot = 90;
    std::size_t dlc_head = 300, dlc_foot = 40;
};

// The 3DS inputs, CIA files written, patch not yet: the sections may be edited first.
struct ds_inputs {
    std::filesystem::path patch;     // "Mon patch é.qzpatch", written by write_ds_patch
    std::filesystem::path game_cia;  // base game: one content
    std::filesystem::path dlc_cia;   // DLC: the largest content last
    buffer game_romfs, game_new;     // base game's RomFS before and after the patch
    buffer dlc_romfs, dlc_new;       // the DLC's largest content's RomFS before and after
    ds_section game, dlc;            // head, delta from *_romfs to *_new, foot
};

// Writes the CIA files into `folder` (which must exist) under names with accents.
ds_inputs make_ds_inputs(const std::filesystem::path& folder, const ds_options& options = {});
// The patch of the inputs' sections, with kTestKey and kTestIv.
void write_ds_patch(const ds_inputs& in);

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
