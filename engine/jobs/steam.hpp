#pragma once
// Patching a copy of a Steam installation with the deltas of a Steam patch (its file table is
// read and written by engine/steam_table.hpp).

#include <filesystem>

#include "engine/files/bytes.hpp"
#include "engine/files/progress.hpp"

namespace engine {

struct steam_result {
    long count = 0;
    long success = 0;
};

// Copies the installation `gamepath` to "VELDRFRPATCH" beside it and patches the listed files there.
// `applypath` is set to the output folder before anything can fail; `report` hears of each stage
// (cleaning for every abandoned copy removed, copying, reading_patch, patching_file for every
// entry, done). Gives (-1, -1) without doing anything when the output folder exists already.
// The patch file is read after the copy, and not at all for (-1, -1).
//
// The copy is made under a hidden name beside the installation (engine/partial_folder.hpp) and
// takes the output folder's name only at the end, also when the run fails once the copy is made
// (with what was done so far); an apply killed on the way leaves only the hidden folder, which the
// next apply removes before it starts. When another apply gives the output folder its name first,
// the result is (-1, -1) and this run's copy is removed. Too little free space for the copy (none
// is needed where the filesystem clones files) fails before anything is created.
// Each listed file is hashed as it is read and patched by position into its replacement, in fixed
// memory; a file of more than a few MiB also gives patching_file events with the new bytes made
// (bytes_done of bytes_total, the delta's new size) every few MiB. `threads`: for the copy, the
// hashing and the deltas, at least 1 (1: no thread).
steam_result patchsteam(const std::filesystem::path& gamepath, const std::filesystem::path& patchpath,
                        std::filesystem::path& applypath, const progress_callback& report,
                        unsigned threads);

// The same with the patch's bytes read by the caller, so that the file is read only once (a pipe
// can be read only once); `patchpath` only names it in messages.
steam_result patchsteam(const std::filesystem::path& gamepath, byte_view patch,
                        const std::filesystem::path& patchpath, std::filesystem::path& applypath,
                        const progress_callback& report, unsigned threads);

}  // namespace engine
