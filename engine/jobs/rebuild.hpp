#pragma once
// The jobs layer, the top of the engine: the two jobs a patch asks for, the 3DS rebuild and the
// Steam apply. It may include every layer below.
//
// Rebuilding a patched CIA file: head, new RomFS (the RomFS delta applied to the user's RomFS),
// foot, written as one new file into the output folder, after a check that the folder has room
// for it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/files/progress.hpp"
#include "engine/formats/cia.hpp"
#include "engine/formats/ds_patch.hpp"

namespace engine {

struct ds_job {
    std::filesystem::path patchpath;  // named in messages; read only when `patch` is empty
    // Gives the patch as one reading gave it (read_ds_patch), its payload decrypted, shared by
    // both sections; called once the step has told its start. Empty: the step reads and decrypts
    // `patchpath` itself.
    std::function<const ds_patch&()> patch;
    std::filesystem::path ciapath;    // gamepath or dlcpath
    // The CIA file opened once for its digest check and its rebuild (open_romfs of `ciapath`);
    // null: the step opens `ciapath` itself.
    const romfs_in_cia* cia = nullptr;
    std::filesystem::path applypath;  // the output folder
    std::string outname;              // catalogue text "gamename" or "dlcname"
    aes_block key{};
    aes_block iv{};
    unsigned threads = 1;  // for the delta's decoding and the writing, at least 1 (1: no thread)
    // Called once the output file is complete and before it takes its name; a throw leaves nothing
    // under that name. A caller that checks the user's file while the rebuild runs waits there.
    std::function<void()> before_output;
    // While it reads true (the file's check beside the rebuild has not passed yet), the delta is
    // decoded on the rebuild's own thread alone, in little memory (see apply_delta_stream); null:
    // on `threads` from the start.
    const std::atomic<bool>* held_back = nullptr;
};

// Each tells `on_progress` when it starts (rebuild_game, rebuild_dlc), then, for a RomFS of more
// than a few MiB, of the new RomFS bytes made (bytes_done of bytes_total, the delta's new size)
// every few MiB, and writes one output file. The user's RomFS is read by position and the new one written as
// it is made, so memory does not grow with either. Before the output takes its name, the CIA file
// must be as it was when it was opened (the same size, modification and change times), or the step
// fails with "<file> changed while it was being patched; try again".
void patchgame(const ds_job& job, const progress_callback& on_progress = {});
void patchdlc(const ds_job& job, const progress_callback& on_progress = {});

}  // namespace engine
