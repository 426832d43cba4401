/*
 * Decides whether the RomFS in a CIA file is the expected one, by comparing the lowercase hex of
 * its MD5 with the release setting of its section. A check either takes an opening made earlier or
 * makes its own, and hands it back in the outcome for later use. Failures while opening or hashing
 * become text in the outcome, while a stop request passes through to the caller.
 */
#include "flow/digest_check.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>

#include "engine/formats/cia.hpp"
#include "engine/streams/md5.hpp"
#include "engine/files/text.hpp"

namespace flow {

opened_cia open_cia(const std::filesystem::path& cia, engine::section which)
{
    return std::make_shared<const engine::romfs_in_cia>(engine::open_romfs(which, cia));
}

digest_outcome check_cia(const std::filesystem::path& cia, engine::section which,
                         const engine::release_settings& settings, unsigned threads,
                         const engine::progress_callback& on_progress)
{
    return check_cia(nullptr, cia, which, settings, threads, on_progress);
}

digest_outcome check_cia(const opened_cia& file, const std::filesystem::path& cia, engine::section which,
                         const engine::release_settings& settings, unsigned threads,
                         const engine::progress_callback& on_progress)
{
    const bool dlc = which == engine::section::dlc;
    digest_outcome outcome;
    outcome.which = which;
    outcome.cia = cia;
    outcome.expected = dlc ? settings.dlcromfshash : settings.gameromfshash;
    engine::progress event;
    event.stage = engine::progress_stage::digest;
    event.name = cia.string();
    engine::tell(on_progress, event);
    engine::progress_throttle throttle;
    try {
        // Stored before hashing starts, so the opening stays in the outcome even if a later read
        // fails; it is null only when open_cia throws.
        outcome.file = file ? file : open_cia(cia, which);
        // Hashed as it is read, a few MiB at a time: a RomFS of gigabytes is never held whole.
        const engine::romfs_in_cia& romfs = *outcome.file;
        const std::uint64_t total = romfs.range.size;
        const auto hashed = [&](std::uint64_t done) {
            if (!on_progress || !throttle.due(done, total))
                return;
            event.bytes_done = done;
            // The hashing is bounded by `declared`, not by `range.size`, so the total is raised if
            // it is passed: 120 done of 100 is told as 120 of 120.
            event.bytes_total = std::max(total, done);
            on_progress(event);
        };
        const engine::md5_of_file digest = engine::md5_file(romfs.fd.fd, romfs.range.offset, romfs.declared,
                                                            "CIA file " + cia.string(), threads, hashed);
        outcome.digest = engine::hex_text(digest.digest);
        outcome.readable = true;
    } catch (const engine::work_stopped&) {
        // Has to come before the handlers below, the last of which would turn a stop into an
        // unreadable file.
        throw;  // a stop is no failure of the file
    } catch (const std::bad_alloc& e) {
        outcome.failure = "not enough memory to read the RomFS of " + cia.string() + engine::asked_for(e);
    } catch (const std::exception& e) {
        outcome.failure = e.what();
    } catch (...) {
        outcome.failure = "unknown failure while reading the RomFS of " + cia.string();
    }
    // Without `readable`, the empty digest of a failed read would equal an empty setting.
    outcome.matches = outcome.readable && outcome.digest == outcome.expected;
    return outcome;
}

// Has no handler of its own, so a digest failure reaches the caller; `which` keeps its default.
digest_outcome check_romfs(engine::byte_view romfs, const std::string& expected)
{
    digest_outcome outcome;
    outcome.expected = expected;
    outcome.digest = engine::md5_hex(romfs);
    outcome.readable = true;
    outcome.matches = outcome.digest == expected;
    return outcome;
}

}  // namespace flow
