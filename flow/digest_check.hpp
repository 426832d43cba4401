#pragma once
// The RomFS digest check of a chosen CIA file: the base game's RomFS is that of its first content
// (getromfs), the DLC's that of its largest content (getdlcromfs); its MD5, as 32 lowercase
// hexadecimal characters, must equal the release setting exactly.

#include <filesystem>
#include <memory>
#include <string>

#include "engine/files/bytes.hpp"
#include "engine/formats/cia.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/files/progress.hpp"
#include "engine/formats/release_settings.hpp"

namespace flow {

// A chosen CIA file opened once, at the RomFS of its section: its digest check reads this opening,
// and so does the rebuild that follows, which refuses the file if it changed since it was opened.
using opened_cia = std::shared_ptr<const engine::romfs_in_cia>;

// Opens `cia` at the RomFS of `which` (engine::open_romfs); fails as it does.
opened_cia open_cia(const std::filesystem::path& cia, engine::section which);

struct digest_outcome {
    bool readable = false;  // a RomFS could be cut out of the file and digested
    bool matches = false;
    std::string digest;     // the RomFS's MD5; empty when not readable
    std::string expected;   // the release setting it is compared with
    std::string failure;    // why no RomFS could be cut, when not readable
    engine::section which = engine::section::game;
    std::filesystem::path cia;  // the file checked; empty when the RomFS was given as it is
    opened_cia file;            // the opening that was hashed; null when the file could not be opened
};

// Never fails: a file that cannot be read gives an outcome that is not readable; only a stop that
// `on_progress` throws (engine::work_stopped) leaves it. Tells `on_progress` of
// the digest stage before it starts and, for a RomFS of more than a few MiB, of the bytes hashed
// (bytes_done of bytes_total, the RomFS size) every few MiB. The RomFS is hashed as it is read, a
// few MiB at a time (with `threads` 2 or more, by a reader thread ahead of the hasher): memory
// stays small at any size.
digest_outcome check_cia(const std::filesystem::path& cia, engine::section which,
                         const engine::release_settings& settings, unsigned threads,
                         const engine::progress_callback& on_progress = {});
// The same over an opening of `cia` made already (open_cia).
digest_outcome check_cia(const opened_cia& file, const std::filesystem::path& cia, engine::section which,
                         const engine::release_settings& settings, unsigned threads,
                         const engine::progress_callback& on_progress = {});

// The same check on a RomFS already in memory.
digest_outcome check_romfs(engine::byte_view romfs, const std::string& expected);

}  // namespace flow
