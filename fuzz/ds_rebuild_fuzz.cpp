// The 3DS rebuild, patchgame and patchdlc, from a patch file made of the input, over a fixed small
// CIA file: what they write must be head, the RomFS delta applied to the old RomFS, and foot; when
// they fail, nothing may be left in the output folder.
//
// Input: the two 24-byte section descriptors (base game, then DLC), then the plain payload. The
// harness encrypts the payload under the fixed key and IV and writes the patch file:
// "QZP\0" 00 01, 10 unused bytes, the descriptors, the encrypted payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/streams/bsdiff.hpp"
#include "engine/files/bytes.hpp"
#include "engine/jobs/rebuild.hpp"
#include "fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

using fuzz_support::buffer;

using fuzz_support::dlc_romfs;
using fuzz_support::game_romfs;

std::uint32_t u32_at(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

engine::byte_view cut(const buffer& plain, std::uint32_t off, std::uint32_t size)
{
    if (off >= plain.size())
        return {};
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t(off) + size, plain.size());
    return engine::byte_view(plain.data() + off, end - off);
}

bool folder_empty(const fs::path& folder)
{
    return fs::is_empty(folder);
}

// Runs one section's rebuild and checks its output against the pieces taken by hand.
void run(bool dlc, const engine::ds_job& job, const buffer& plain, const std::uint8_t* d)
{
    const engine::byte_view head = cut(plain, u32_at(d), u32_at(d + 4));
    const engine::byte_view delta = cut(plain, u32_at(d + 8), u32_at(d + 12));
    const engine::byte_view foot = cut(plain, u32_at(d + 16), u32_at(d + 20));
    const fs::path out = job.applypath / job.outname;
    // The output folder is made once and left empty by every run (its output removed below).
    fs::create_directory(job.applypath);

    bool done = true;
    try {
        if (dlc)
            engine::patchdlc(job);
        else
            engine::patchgame(job);
    } catch (const std::runtime_error&) {
        done = false;
    }

    std::optional<buffer> expected;
    if (dlc && delta.empty()) {
        expected = buffer(head.begin(), head.end());
    } else {
        try {
            const engine::bytes romfs = engine::apply_delta(dlc ? dlc_romfs() : game_romfs(), delta, 1);
            buffer whole(head.begin(), head.end());
            whole.insert(whole.end(), romfs.begin(), romfs.end());
            whole.insert(whole.end(), foot.begin(), foot.end());
            expected = std::move(whole);
        } catch (const std::runtime_error&) {
        }
    }
    if (done != expected.has_value())
        std::abort();
    if (!done) {
        if (!folder_empty(job.applypath))
            std::abort();  // a failed rebuild left something behind
        return;
    }
    const std::optional<buffer> written = fuzz_support::read_bytes(out);
    if (!written || *written != *expected)
        std::abort();
    fs::remove(out);
    if (!folder_empty(job.applypath))
        std::abort();  // the rebuild left something beside its output
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fs::path root = fuzz_support::scratch_root();
    static const fs::path cia = [] {
        const fs::path p = root / "original.cia";
        fuzz_support::write_bytes(p, fuzz_support::make_cia({game_romfs(), dlc_romfs()}));
        return p;
    }();
    if (size < 48)
        return 0;
    const buffer plain(data + 48, data + size);
    buffer patch = {'Q', 'Z', 'P', 0, 0x00, 0x01};
    patch.resize(16, 0);
    patch.insert(patch.end(), data, data + 48);
    const buffer encrypted = fuzz_support::encrypt(plain);
    patch.insert(patch.end(), encrypted.begin(), encrypted.end());
    fuzz_support::write_bytes(root / "patch", patch);

    engine::ds_job job;
    job.patchpath = root / "patch";
    job.ciapath = cia;
    job.applypath = root / "out";
    std::memcpy(job.key.data(), fuzz_support::kKey, 16);
    std::memcpy(job.iv.data(), fuzz_support::kIv, 16);
    job.outname = "game.cia";
    run(false, job, plain, data);
    job.outname = "dlc.cia";
    run(true, job, plain, data + 24);
    return 0;
}
