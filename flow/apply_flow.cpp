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

// How one step's engine work ended.
struct step_end {
    std::optional<std::string> failure;  // the message, when it failed
    engine::failure_cause cause;
    bool stopped = false;
};

// Runs one step's engine work under its catch-all. The events reach `report` unchanged and the
// last one names the stage in a message about memory.
step_end run_step(const std::function<void(const engine::progress_callback&)>& work,
                  const engine::progress_callback& report, const std::string& before)
{
    std::optional<engine::progress> last;
    const engine::progress_callback watched = [&](const engine::progress& event) {
        last = event;
        if (report)
            report(event);
    };
    step_end end;
    try {
        work(watched);
    } catch (const engine::work_stopped&) {
        end.stopped = true;
    } catch (const std::bad_alloc& e) {
        end.failure = "not enough memory while " + doing(last, before) + engine::asked_for(e);
    } catch (const std::exception& e) {
        end.failure = std::string(e.what());
        end.cause = engine::cause_of(e);
    } catch (...) {
        end.failure = "unknown failure while " + doing(last, before);
    }
    return end;
}

step_outcome ds_step(const apply_request& request, const shipped::catalogue& texts, bool dlc,
                     const engine::progress_callback& report)
{
    const std::filesystem::path& cia = dlc ? request.dlcpath : request.gamepath;
    step_outcome outcome;
    outcome.ran = true;
    if (const auto name = texts.find(dlc ? "dlcname" : "gamename"); name != texts.end())
        outcome.output = request.applypath / name->second;
    const step_end end = run_step(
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
        report, std::string(dlc ? "rebuilding the DLC from " : "rebuilding the base game from ") + cia.string());
    outcome.succeeded = !end.failure && !end.stopped;
    outcome.failure = end.failure.value_or("");
    outcome.cause = end.cause;
    outcome.stopped = end.stopped;
    return outcome;
}

}  // namespace

apply_outcome apply_3ds(const apply_request& request, const shipped::catalogue& texts,
                        const engine::progress_callback& report)
{
    apply_outcome outcome;
    outcome.kind = engine::patch_kind::ds;
    if (!request.gamepath.empty())
        outcome.game = ds_step(request, texts, false, report);
    outcome.stopped = outcome.game.stopped;
    if (!request.dlcpath.empty() && !outcome.stopped)
        outcome.dlc = ds_step(request, texts, true, report);
    outcome.stopped = outcome.stopped || outcome.dlc.stopped;
    return outcome;
}

apply_outcome apply_steam(const apply_request& request, const engine::progress_callback& report)
{
    apply_outcome outcome;
    outcome.kind = engine::patch_kind::steam;
    if (request.gamepath.empty())
        return outcome;
    steam_outcome& steam = outcome.steam;
    steam.ran = true;
    const step_end end = run_step(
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
        report, "patching the installation " + request.gamepath.string());
    steam.failed = end.failure.has_value();
    steam.failure = end.failure.value_or("");
    steam.cause = end.cause;
    steam.stopped = end.stopped;
    outcome.stopped = end.stopped;
    return outcome;
}

apply_outcome apply(const apply_request& request, const shipped::catalogue& texts,
                    const engine::progress_callback& report)
{
    switch (request.kind) {
    case engine::patch_kind::ds:
        return apply_3ds(request, texts, report);
    case engine::patch_kind::steam:
        return apply_steam(request, report);
    case engine::patch_kind::none:
        break;
    }
    return {};
}

}  // namespace flow
