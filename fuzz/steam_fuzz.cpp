// Steam patching with any patch file, over a small fixed installation in /dev/shm.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "engine/jobs/steam.hpp"

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& file, const char* text)
{
    if (std::FILE* out = std::fopen(file.c_str(), "wb")) {
        std::fputs(text, out);
        std::fclose(out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The process id keeps fuzz processes running side by side out of each other's folder.
    static const fs::path root = "/dev/shm/corvane_steam_fuzz_" + std::to_string(::getpid());
    // Runs once per process, on the first input; later inputs reuse the same installation.
    static const bool ready = [] {
        fs::remove_all(root);
        fs::create_directories(root / "inst" / "nativeDX11x64" / "sub");
        write_text(root / "inst" / "nativeDX11x64" / "a.bin", "hello world");
        write_text(root / "inst" / "nativeDX11x64" / "sub" / "b.bin", "second file");
        return true;
    }();
    (void)ready;
    // Constructed after root, so destroyed before it: the destructor can still use the path.
    static const struct remover {
        ~remover()
        {
            // With an error code remove_all reports failure without throwing, which would end the
            // program inside a destructor.
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } removed_at_exit;
    // Clears what an earlier input may have left; a missing folder is no error.
    fs::remove_all(root / "VELDRFRPATCH");
    if (std::FILE* out = std::fopen((root / "patch").c_str(), "wb")) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }
    fs::path applypath;
    // A runtime_error is an accepted refusal of the input; an exception of another type escapes
    // and counts as a finding.
    try {
        (void)engine::patchsteam(root / "inst", root / "patch", applypath, [](const engine::progress&) {}, 1);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
