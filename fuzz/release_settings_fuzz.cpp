// The release settings reader on any file; settings that it accepts are written back and read
// again, and must come back the same.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "engine/formats/release_settings.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

bool same(const engine::release_settings& a, const engine::release_settings& b)
{
    return a.patch_key == b.patch_key && a.patch_iv == b.patch_iv &&
           a.gameromfshash == b.gameromfshash && a.dlcromfshash == b.dlcromfshash &&
           a.chat_link == b.chat_link && a.forum_link == b.forum_link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path file = fuzz_support::scratch_root() / "release.ini";
    static const std::filesystem::path again = fuzz_support::scratch_root() / "again.ini";
    fuzz_support::write_bytes(file, data, size);
    engine::release_settings settings;
    try {
        settings = engine::read_release_settings(file);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // Values that the reader accepts hold no line break, so they survive a round trip.
    engine::write_release_settings(again, settings);
    const engine::release_settings back = engine::read_release_settings(again);
    if (!same(settings, back))
        std::abort();
    return 0;
}
