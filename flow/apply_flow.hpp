#pragma once
// Applying a patch, as the window's "Appliquer" and corvane-patch apply both do it. 3DS: the
// base-game step (when a base-game CIA is given), then the DLC step (when a DLC CIA is given),
// each under its own catch-all; a failed base-game step does not stop the DLC step. Steam: the
// installation step alone. Each step gives a plain outcome; flow/outcome_texts.hpp says what a
// front end shows for it.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "engine/files/bytes.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/formats/patch_kind.hpp"
#include "engine/files/progress.hpp"

namespace flow {

// The message catalogue, key to UTF-8 text.
using catalogue = std::map<std::string, std::string>;

struct apply_request {
    engine::patch_kind kind = engine::patch_kind::none;
    std::filesystem::path patchpath;
    // Steam: the patch's bytes when the caller has read them already; the step then reads no file
    // for them. Otherwise the step reads `patchpath` after the copy.
    std::optional<engine::bytes> patch;
    std::filesystem::path gamepath;   // 3DS: base-game CIA file; Steam: installation folder; empty: no step
    std::filesystem::path dlcpath;    // 3DS: DLC CIA file; empty: no DLC step
    std::filesystem::path applypath;  // 3DS: the output folder
    engine::aes_block key{};
    engine::aes_block iv{};
    unsigned threads = 1;  // for the steps, at least 1 (1: no thread); the front end picks it
    // 3DS: called before each output file takes its name (see engine::ds_job); a throw fails the
    // step and leaves no output.
    std::function<void()> before_output;
};

struct step_outcome {
    bool ran = false;
    bool succeeded = false;
    std::string failure;  // what went wrong, when the step ran and failed
};

struct steam_outcome {
    bool ran = false;
    bool failed = false;
    std::string failure;
    bool existed = false;  // the output folder existed already; nothing was done, count = success = -1
    long count = 0;        // file entries in the patch
    long success = 0;      // entries patched
    std::filesystem::path applypath;  // the output folder, named even when the step fails
};

struct apply_outcome {
    engine::patch_kind kind = engine::patch_kind::none;
    step_outcome game;   // 3DS
    step_outcome dlc;    // 3DS
    steam_outcome steam;
};

// 3DS: the outputs are written under the catalogue's "gamename" and "dlcname" in applypath.
apply_outcome apply_3ds(const apply_request& request, const catalogue& texts,
                        const engine::progress_callback& report = {});
apply_outcome apply_steam(const apply_request& request, const engine::progress_callback& report = {});
// One of the two, by request.kind; a kind of none runs nothing. Never fails.
apply_outcome apply(const apply_request& request, const catalogue& texts,
                    const engine::progress_callback& report = {});

}  // namespace flow
