#pragma once
// Patching a copy of a Steam installation with the deltas of a Steam patch (its file table is
// read and written by engine/steam_table.hpp).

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
