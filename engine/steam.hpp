#pragma once
// Steam patch, after the six-byte patch header:
//   6   8  unused
//   14  2  number of file entries (u16 LE)
//   16  96 per entry: name[72] (UTF-8, NUL bytes dropped), offset u32, size u32, md5[16]
//   ... patch data area, to the end of the file; offsets count from its first byte

#include <filesystem>
#include <functional>
#include <string>

namespace engine {

struct steam_result {
    long count = 0;
    long success = 0;
};

// Copies the installation `gamepath` to "VELDRFRPATCH" beside it and patches the listed files there.
// `applypath` is set to the output folder before anything can fail; `avancement` receives each
// progress text. Gives (-1, -1) without doing anything when the output folder exists already.
steam_result patchsteam(const std::filesystem::path& gamepath, const std::filesystem::path& patchpath,
                        std::filesystem::path& applypath,
                        const std::function<void(const std::string&)>& avancement);

}  // namespace engine
