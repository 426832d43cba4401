#include "flow/digest_check.hpp"

#include <exception>
#include <new>

#include "engine/cia.hpp"
#include "engine/md5.hpp"

namespace flow {

digest_outcome check_cia(const std::filesystem::path& cia, engine::section which,
                         const engine::release_settings& settings,
                         const engine::progress_callback& report)
{
    const bool dlc = which == engine::section::dlc;
    digest_outcome outcome;
    outcome.which = which;
    outcome.cia = cia;
    outcome.expected = dlc ? settings.dlcromfshash : settings.gameromfshash;
    if (report) {
        engine::progress event;
        event.stage = engine::progress_stage::digest;
        event.name = cia.string();
        report(event);
    }
    try {
        const engine::bytes romfs = dlc ? engine::getdlcromfs(cia) : engine::getromfs(cia);
        outcome.digest = engine::md5_hex(romfs);
        outcome.readable = true;
    } catch (const std::bad_alloc& e) {
        outcome.failure = "not enough memory to read the RomFS of " + cia.string() + engine::asked_for(e);
    } catch (const std::exception& e) {
        outcome.failure = e.what();
    } catch (...) {
        outcome.failure = "unknown failure while reading the RomFS of " + cia.string();
    }
    outcome.matches = outcome.readable && outcome.digest == outcome.expected;
    return outcome;
}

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
