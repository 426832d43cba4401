#pragma once
// Patching a copy of a Steam installation with the deltas of a Steam patch (its file table is
// read and written by engine/steam_table.hpp): patchsteam checks the table's entries against the
// installation (check_steam_files), copies the installation, patches the listed files into the
// copy (patch_steam_files) and gives the copy its final name.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/files/bytes.hpp"
#include "engine/files/file_stamp.hpp"
#include "engine/files/progress.hpp"
#include "engine/formats/steam_table.hpp"

namespace engine {

struct steam_result {
    long count = 0;
    long success = 0;
    // None of the listed files is in the installation with the digest the patch expects: the
    // folder is not the game, or not the version, that the patch was made for. Nothing was
    // created; count is the number of entries and success 0.
    bool wrong_installation = false;
};

// What the check of one listed file of the installation found, before anything is written.
struct steam_listed_file {
    bool present = false;  // it could be opened
    std::string open_failure;
    failure_cause open_cause;
    md5_digest digest{};
    bool matches = false;  // its digest is the entry's
    file_stamp stamp;      // the file as it was hashed
    std::uint64_t length = 0;
};

// The entries of a patch's table checked against an installation: what patch_steam_files needs.
struct steam_check {
    std::vector<steam_file_entry> entries;  // one per entry that the count announces
    std::vector<steam_listed_file> files;   // what was found of each entry's file
    // There are entries and none of their files matches its digest; nothing else was checked.
    bool wrong_installation = false;
};

// Checks the entries of `table`, read from the patch `patchpath` (which only names it in
// messages), against the installation folder `installation`, read-only: every entry's name must
// be UTF-8 and safe under the data folder, and every listed file is read and hashed (a file
// hashed twice under one name is read once; `on_progress` hears reading_patch events with the
// bytes hashed of the listed files' total). Fails for an unsafe name, and for a listed file that
// cannot be opened unless the result is wrong_installation.
steam_check check_steam_files(const std::filesystem::path& installation, const steam_table& table,
                              const std::filesystem::path& patchpath, const progress_callback& on_progress,
                              unsigned threads);

// Patches the files that `check` found matching, read again from `installation`, into the folder
// `destination`, which holds the data folder and the subfolders the names need; every other file
// there is left alone, and nothing else is written. Each file is patched into its replacement
// under the entry's name (the folder keeps its permission bits and times), in fixed memory;
// `on_progress` hears patching_file for every entry, and every few MiB of a large file's new
// bytes. Gives the number of files patched. Fails, with the files patched so far left in place,
// for a delta that cannot be applied ("cannot patch <name>: ..."), an output that cannot be
// written, and a listed file that is no longer the one hashed ("<file> changed while it was being
// patched; try again"); for the last, `input_changed` is set before the failure, since what was
// patched before it came from files that may have changed as well.
long patch_steam_files(const steam_check& check, const std::filesystem::path& installation,
                       const std::filesystem::path& destination, const progress_callback& on_progress,
                       unsigned threads, bool& input_changed);

// Copies the installation `gamepath` to "VELDRFRPATCH" beside it and patches the listed files there.
// `applypath` is set to the output folder before anything can fail; `on_progress` hears of each
// stage (cleaning for every abandoned copy removed, left_behind for every one that could not be,
// reading_patch, copying, patching_file for every entry, done). Gives (-1, -1) without doing
// anything when the output folder exists already.
//
// Before anything is copied the patch is read and every listed file of the installation is read
// and hashed (reading_patch events then carry the bytes hashed of the listed files' total): a
// patch that cannot be read or names a file unsafely, a listed file that cannot be opened while
// another matches, and an installation where none of the listed files matches its digest
// (wrong_installation) all end the run with nothing created.
//
// The copy is made under a hidden name beside the installation (engine/files/partial_folder.hpp) and
// takes the output folder's name only at the end, also when the run fails once the copy is made
// (with what was done so far); an apply killed on the way leaves only the hidden folder, which the
// next apply removes before it starts. When another apply gives the output folder its name first,
// the result is (-1, -1) and this run's copy is removed. Too little free space for the copy (none
// is needed where the filesystem clones files) fails before anything is created.
// Each matching file is read again by position and patched into its replacement, in fixed
// memory; it must be the very file hashed, unchanged from before its hash to after the last read
// (engine/files/file_stamp.hpp), or the run fails with "<file> changed while it was being
// patched; try again" and leaves no output at all. A file of more than a few MiB also gives
// patching_file events with the new bytes made (bytes_done of bytes_total, the delta's new size)
// every few MiB. `threads`: for the copy, the hashing and the deltas, at least 1 (1: no
// thread).
steam_result patchsteam(const std::filesystem::path& gamepath, const std::filesystem::path& patchpath,
                        std::filesystem::path& applypath, const progress_callback& on_progress,
                        unsigned threads);

// The same with the patch's bytes read by the caller, so that the file is read only once (a pipe
// can be read only once); `patchpath` only names it in messages.
steam_result patchsteam(const std::filesystem::path& gamepath, byte_view patch,
                        const std::filesystem::path& patchpath, std::filesystem::path& applypath,
                        const progress_callback& on_progress, unsigned threads);

}  // namespace engine
