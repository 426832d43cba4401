#pragma once
// Making patches: a 3DS patch from original and translated CIA files, a Steam patch from an
// original and a translated installation folder. The formats are written by the engine's own
// writers; this file chooses the inputs, computes the deltas and checks them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/bytes.hpp"


namespace tools {

// Where the bytes that `delta` makes of `old`, applied streamed by the engine's applier on
// `threads` threads, first differ from `wanted` (wanted.size() when they are a prefix of them, or
// run past them); nothing when they are those bytes. This is how each patch is checked: against
// the translated input itself rather than its digest, as strict, and each chunk is compared while
// it is in cache, where hashing it would be the check's longest serial work.
std::optional<std::uint64_t> rebuild_difference(engine::byte_view old, engine::byte_view delta,
                                                engine::byte_view wanted, unsigned threads);

// Reports a stage of long work: a text, and how far along (done of total; total 0: unknown).
using progress_fn = std::function<void(const std::string& stage, std::uint64_t done, std::uint64_t total)>;

struct ds_make_request {
    std::filesystem::path original_game;
    std::filesystem::path translated_game;
    std::filesystem::path original_dlc;    // both DLC paths or neither
    std::filesystem::path translated_dlc;
    std::filesystem::path settings;        // read for the key and IV, then its digests updated
    std::filesystem::path output;          // the patch file
    // Only for a settings file that does not exist yet: it is created with a fresh random key and
    // IV and these two links.
    std::string chat_link;
    std::string forum_link;
    unsigned threads = 1;  // for the encoding and the check of each delta
    // Replace an existing patch file, and digests that the settings hold already for another
    // original; without it, both are refused.
    bool force = false;
};

struct ds_made {
    std::uint64_t game_delta_size = 0;
    std::uint64_t dlc_delta_size = 0;
    std::string gameromfshash;
    std::string dlcromfshash;
    bool settings_created = false;
    bool settings_changed = false;  // created, or a digest written; else the file was left alone
};

// Every patch is checked before it takes its name: read back from the file written, decrypted,
// each section rebuilt from the original CIA file (the delta applied, streamed, by the engine's
// applier) and its MD5 compared with the translated file's. Fails, leaving no patch and the
// settings as they were, when the output exists already, when the settings hold another digest
// (without `force`), when the translated files are the original ones, when the check fails, and
// when an input changed on the way (mapped_input.hpp: a file cut short ends the process).
ds_made make3ds(const ds_make_request& request, const progress_fn& progress = {});

struct steam_make_request {
    std::filesystem::path original;    // installation folders holding "nativeDX11x64"
    std::filesystem::path translated;
    std::filesystem::path output;
    unsigned threads = 1;  // for the encoding and the check of each delta
    bool force = false;  // replace an existing patch file
};

// The names (relative to "nativeDX11x64") that the patch lists, in table order.
// Each entry is checked as make3ds checks its sections, and every file must be as it was when the
// patch was made of it. Fails when no file differs, and when the output exists already (without
// `force`).
std::vector<std::string> makesteam(const steam_make_request& request, const progress_fn& progress = {});

}  // namespace tools
