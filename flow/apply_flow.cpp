#include "flow/apply_flow.hpp"

#include <exception>
#include <functional>
#include <new>

#include "engine/files/bytes.hpp"
#include "engine/jobs/rebuild.hpp"
#include "engine/jobs/steam.hpp"

namespace flow {
namespace {

// What the work was doing when it stopped, from the last event it gave, for a message.
std::string doing(const std::optional<engine::progress>& last, const std::string& before)
{
    if (!last)
        return before;
    switch (last->stage) {
    case engine::progress_stage::digest:
        return "reading the RomFS of " + last->name;
    case engine::progress_stage::rebuild_game:
        return "rebuilding the base game from " + last->name;
    case engine::progress_stage::rebuild_dlc:
        return "rebuilding the DLC from " + last->name;
    case engine::progress_stage::cleaning:
    case engine::progress_stage::left_behind:
        return "removing the interrupted copies beside the installation, after " + last->name;
    case engine::progress_stage::copying:
        return "copying the installation " + last->name;
    case engine::progress_stage::reading_patch:
        return "reading the patch " + last->name;
    case engine::progress_stage::patching_file:
        return "patching " + last->name + " (file entry " + std::to_string(last->index + 1) + " of " +
               std::to_string(last->count) + ")";
    case engine::progress_stage::done:
        break;
    }
    return before;
}

// Runs one step's engine work under its catch-all; gives the failure's message, or nothing.
// The events reach `on_progress` unchanged and the last one names the stage in a message about memory.
std::optional<std::string> run_step(const std::function<void(const engine::progress_callback&)>& work,
                                    const engine::progress_callback& on_progress,
                                    const std::string& before)
{
    std::optional<engine::progress> last;
    const engine::progress_callback watched = [&](const engine::progress& event) {
        last = event;
        engine::tell(on_progress, event);
    };
    try {
        work(watched);
        return std::nullopt;
    } catch (const std::bad_alloc& e) {
        return "not enough memory while " + doing(last, before) + engine::asked_for(e);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return "unknown failure while " + doing(last, before);
    }
}

step_outcome ds_step(const apply_request& request, const shipped::catalogue& texts, bool dlc,
                     const engine::progress_callback& on_progress)
{
    const std::filesystem::path& cia = dlc ? request.dlcpath : request.gamepath;
    step_outcome outcome;
    outcome.ran = true;
    const std::optional<std::string> failure = run_step(
        [&](const engine::progress_callback& watched) {
            engine::ds_job job;
            job.patchpath = request.patchpath;
            job.ciapath = cia;
            job.applypath = request.applypath;
            // A catalogue without the output's name fails the step that needs it.
            job.outname = shipped::message(texts, dlc ? "dlcname" : "gamename");
            job.key = request.key;
            job.iv = request.iv;
            job.threads = request.threads;
            job.before_output = request.before_output;
            dlc ? engine::patchdlc(job, watched) : engine::patchgame(job, watched);
        },
        on_progress, std::string(dlc ? "rebuilding the DLC from " : "rebuilding the base game from ") + cia.string());
    outcome.succeeded = !failure;
    outcome.failure = failure.value_or("");
    return outcome;
}

}  // namespace

apply_outcome apply_3ds(const apply_request& request, const shipped::catalogue& texts,
                        const engine::progress_callback& on_progress)
{
    apply_outcome outcome;
    outcome.kind = engine::patch_kind::ds;
    if (!request.gamepath.empty())
        outcome.game = ds_step(request, texts, false, on_progress);
    if (!request.dlcpath.empty())
        outcome.dlc = ds_step(request, texts, true, on_progress);
    return outcome;
}

apply_outcome apply_steam(const apply_request& request, const engine::progress_callback& on_progress)
{
    apply_outcome outcome;
    outcome.kind = engine::patch_kind::steam;
    if (request.gamepath.empty())
        return outcome;
    steam_outcome& steam = outcome.steam;
    steam.ran = true;
    const std::optional<std::string> failure = run_step(
        [&](const engine::progress_callback& watched) {
            const engine::steam_result result =
                request.patch ? engine::patchsteam(request.gamepath, *request.patch, request.patchpath,
                                                   steam.applypath, watched, request.threads)
                              : engine::patchsteam(request.gamepath, request.patchpath, steam.applypath,
                                                   watched, request.threads);
            steam.count = result.count;
            steam.success = result.success;
            steam.existed = result.count == -1 && result.success == -1;
        },
        on_progress, "patching the installation " + request.gamepath.string());
    steam.failed = failure.has_value();
    steam.failure = failure.value_or("");
    return outcome;
}

apply_outcome apply(const apply_request& request, const shipped::catalogue& texts,
                    const engine::progress_callback& on_progress)
{
    switch (request.kind) {
    case engine::patch_kind::ds:
        return apply_3ds(request, texts, on_progress);
    case engine::patch_kind::steam:
        return apply_steam(request, on_progress);
    case engine::patch_kind::none:
        break;
    }
    return {};
}

}  // namespace flow
