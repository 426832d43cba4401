#pragma once
// Applying a patch, as the window's "Appliquer" and corvane-patch apply both do it. 3DS: the
// base-game step (when a base-game CIA is given), then the DLC step (when a DLC CIA is given),
// each under its own catch-all; a failed base-game step does not stop the DLC step. Steam: the
// installation step alone. Each step gives a plain outcome; flow/outcome_texts.hpp says what a
// front end shows for it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/files/bytes.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/formats/patch_kind.hpp"
#include "engine/files/progress.hpp"
#include "engine/formats/release_settings.hpp"
#include "flow/digest_check.hpp"
#include "shipped/catalogue.hpp"

namespace flow {

struct apply_request {
    engine::patch_kind kind = engine::patch_kind::none;
    std::filesystem::path patchpath;
    // The patch's bytes when the caller has read them already (to learn its kind); the steps then
    // read no file for them. Otherwise 3DS reads `patchpath` once for both steps, Steam after the
    // copy.
    std::optional<engine::bytes> patch;
    std::filesystem::path gamepath;   // 3DS: base-game CIA file; Steam: installation folder; empty: no step
    std::filesystem::path dlcpath;    // 3DS: DLC CIA file; empty: no DLC step
    std::filesystem::path applypath;  // 3DS: the output folder
    // 3DS: the CIA files as their digest check opened them; each step reads that same opening and
    // fails, leaving no output, when the file changed since it was opened. Null: the step opens
    // gamepath or dlcpath itself.
    opened_cia game_cia;
    opened_cia dlc_cia;
    engine::aes_block key{};
    engine::aes_block iv{};
    unsigned threads = 1;  // for the steps, at least 1 (1: no thread); the front end picks it
    // 3DS: called before each output file takes its name (see engine::ds_job); a throw fails the
    // step and leaves no output.
    std::function<void()> before_output;
    // 3DS: while it reads true, the rebuilds decode on their own thread alone (see engine::ds_job).
    const std::atomic<bool>* held_back = nullptr;
};

struct step_outcome {
    bool ran = false;
    bool succeeded = false;
    std::string failure;  // what went wrong, when the step ran and failed
    engine::failure_cause cause;  // and its cause
    bool stopped = false;  // a stop request ended it (engine::work_stopped): no failure, nothing made
    std::filesystem::path output;  // the CIA file that the step writes
};

struct steam_outcome {
    bool ran = false;
    bool failed = false;
    std::string failure;
    engine::failure_cause cause;
    bool stopped = false;  // a stop request ended it: no failure, and no copy is left
    bool existed = false;  // the output folder existed already; nothing was done, count = success = -1
    long count = 0;        // file entries in the patch
    long success = 0;      // entries patched
    // None of the listed files matched: nothing was copied (count entries, success 0).
    bool wrong_installation = false;
    std::filesystem::path applypath;  // the output folder, named even when the step fails
};

struct apply_outcome {
    engine::patch_kind kind = engine::patch_kind::none;
    step_outcome game;   // 3DS
    step_outcome dlc;    // 3DS
    steam_outcome steam;
    // A stop request ended the work (the callback threw engine::work_stopped): the steps after it
    // did not run, nothing is reported and no output of the stopped step is left.
    bool stopped = false;
};

// 3DS: the outputs are written under the catalogue's "gamename" and "dlcname" in applypath. The
// patch is read once and its payload decrypted once for both steps; a failure there fails each
// step that runs.
apply_outcome apply_3ds(apply_request request, const shipped::catalogue& texts,
                        const engine::progress_callback& on_progress = {});
apply_outcome apply_steam(apply_request request, const engine::progress_callback& on_progress = {});
// One of the two, by request.kind; a kind of none runs nothing. Never fails.
apply_outcome apply(apply_request request, const shipped::catalogue& texts,
                    const engine::progress_callback& on_progress = {});

// A 3DS apply with the digest check of its CIA files: the first file refused (its RomFS is not
// the expected one, or none could be cut from it), or the steps' outcome.
struct checked_apply {
    std::optional<digest_outcome> refused;  // then no output took its name
    apply_outcome applied;
};

// 3DS, for a front end that has not checked the CIA files of `request` yet. Each is opened once,
// and its digest check and its rebuild read that opening. With request.threads above 1 the check
// runs beside the rebuild instead of before it: the outputs wait for it before they take their
// names, a refusal stops the rebuild at its next progress event (as a stop of the callback does),
// the rebuild decodes on its own thread alone, holds no decoded bytes ahead and makes no more
// than half as many new bytes as the check has hashed until the check has passed (a file refused
// costs about the check's time and memory), and the rebuild's events
// reach `on_progress` only once the check has passed. Never fails.
checked_apply apply_checked(apply_request request, const shipped::catalogue& texts,
                            const engine::release_settings& settings,
                            const engine::progress_callback& on_progress = {});

}  // namespace flow
