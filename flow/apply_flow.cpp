#include "flow/apply_flow.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "engine/files/bytes.hpp"
#include "engine/files/fault_point.hpp"
#include "engine/files/thread_count.hpp"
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

// Runs one step's engine work under its catch-all. The events reach `on_progress` unchanged and the
// last one names the stage in a message about memory.
step_end run_step(const std::function<void(const engine::progress_callback&)>& work,
                  const engine::progress_callback& on_progress, const std::string& before)
{
    std::optional<engine::progress> last;
    const engine::progress_callback watched = [&](const engine::progress& event) {
        last = event;
        engine::tell(on_progress, event);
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

// The 3DS patch of an apply, read and decrypted at the first step that needs it, once for both:
// the second step gets the same bytes, or the same failure.
struct patch_once {
    const apply_request& request;
    std::optional<engine::bytes> given;  // request.patch, taken over
    std::optional<engine::ds_patch> patch;
    std::exception_ptr failure;
    bool tried = false;

    const engine::ds_patch& get()
    {
        if (!tried) {
            tried = true;
            try {
                engine::ds_patch read = given ? engine::ds_patch_of(std::move(*given))
                                              : engine::read_ds_patch(request.patchpath);
                given.reset();
                read.payload = engine::decrypt(std::move(read.payload), request.key, request.iv);
                engine::fault_point("ds-payload-decrypted");
                patch = std::move(read);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
        return *patch;
    }
};

step_outcome ds_step(const apply_request& request, patch_once& patch, const shipped::catalogue& texts, bool dlc,
                     const engine::progress_callback& on_progress)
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
            job.cia = (dlc ? request.dlc_cia : request.game_cia).get();
            job.applypath = request.applypath;
            // A catalogue without the output's name fails the step that needs it.
            job.outname = shipped::message(texts, dlc ? "dlcname" : "gamename");
            job.key = request.key;
            job.iv = request.iv;
            job.threads = request.threads;
            job.before_output = request.before_output;
            job.held_back = request.held_back;
            job.patch = [&]() -> const engine::ds_patch& { return patch.get(); };
            dlc ? engine::patchdlc(job, watched) : engine::patchgame(job, watched);
        },
        on_progress, std::string(dlc ? "rebuilding the DLC from " : "rebuilding the base game from ") + cia.string());
    outcome.succeeded = !end.failure && !end.stopped;
    outcome.failure = end.failure.value_or("");
    outcome.cause = end.cause;
    outcome.stopped = end.stopped;
    return outcome;
}

}  // namespace

apply_outcome apply_3ds(apply_request request, const shipped::catalogue& texts, const engine::progress_callback& on_progress)
{
    apply_outcome outcome;
    outcome.kind = engine::patch_kind::ds;
    patch_once patch{request, std::move(request.patch), std::nullopt, nullptr, false};
    if (!request.gamepath.empty())
        outcome.game = ds_step(request, patch, texts, false, on_progress);
    outcome.stopped = outcome.game.stopped;
    if (!request.dlcpath.empty() && !outcome.stopped)
        outcome.dlc = ds_step(request, patch, texts, true, on_progress);
    outcome.stopped = outcome.stopped || outcome.dlc.stopped;
    return outcome;
}

apply_outcome apply_steam(apply_request request, const engine::progress_callback& on_progress)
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
            steam.wrong_installation = result.wrong_installation;
        },
        on_progress, "patching the installation " + request.gamepath.string());
    steam.failed = end.failure.has_value();
    steam.failure = end.failure.value_or("");
    steam.cause = end.cause;
    steam.stopped = end.stopped;
    outcome.stopped = end.stopped;
    return outcome;
}

apply_outcome apply(apply_request request, const shipped::catalogue& texts, const engine::progress_callback& on_progress)
{
    switch (request.kind) {
    case engine::patch_kind::ds:
        return apply_3ds(std::move(request), texts, on_progress);
    case engine::patch_kind::steam:
        return apply_steam(std::move(request), on_progress);
    case engine::patch_kind::none:
        break;
    }
    return {};
}

checked_apply apply_checked(apply_request request, const shipped::catalogue& texts,
                            const engine::release_settings& settings, const engine::progress_callback& on_progress)
{
    const unsigned threads = request.threads;
    checked_apply outcome;
    struct cia_file {
        engine::section which;
        std::filesystem::path path;
        opened_cia file;
    };
    std::vector<cia_file> files;
    if (!request.gamepath.empty())
        files.push_back({engine::section::game, request.gamepath, nullptr});
    if (!request.dlcpath.empty())
        files.push_back({engine::section::dlc, request.dlcpath, nullptr});

    // Each file is opened once, first: its check and its rebuild read that opening. A file that
    // cannot be opened is refused as its check words it.
    for (cia_file& f : files) {
        try {
            f.file = open_cia(f.path, f.which);
        } catch (...) {
            digest_outcome checked = check_cia(nullptr, f.path, f.which, settings, threads, on_progress);
            if (!checked.matches) {
                outcome.refused = std::move(checked);
                return outcome;
            }
            f.file = checked.file;
        }
        (f.which == engine::section::game ? request.game_cia : request.dlc_cia) = f.file;
    }
    std::atomic<bool> refusing{false};  // a file was refused: the rebuild is to stop
    std::optional<digest_outcome> refused;
    // The bytes that the check beside the rebuild has hashed so far, over every file, and whether
    // it is over. Until then the rebuild makes no more than half as many new bytes: a real delta
    // decoded on one thread is slower than that anyway, and a file refused then costs little
    // more than its check, whose thread keeps most of the processors.
    std::mutex pace_lock;
    std::condition_variable paced;
    std::uint64_t hashed = 0;
    bool check_over = false;
    const auto check_all = [&](unsigned check_threads, bool beside) {
        std::uint64_t before = 0;  // the RomFS bytes of the files done
        const auto heard = [&](const engine::progress& event) {
            if (beside && event.stage == engine::progress_stage::digest) {
                const std::lock_guard<std::mutex> hold(pace_lock);
                hashed = before + event.bytes_done;
                paced.notify_all();
            }
            engine::tell(on_progress, event);
        };
        for (const cia_file& f : files) {
            digest_outcome checked = check_cia(f.file, f.path, f.which, settings, check_threads, heard);
            if (!checked.matches) {
                refused = std::move(checked);
                refusing = true;
                return;
            }
            before += f.file->range.size;
        }
    };

    const auto check_then_apply = [&] {
        check_all(threads, false);
        if (refused)
            outcome.refused = std::move(refused);
        else
            outcome.applied = apply_3ds(std::move(request), texts, on_progress);
    };
    if (threads <= 1) {
        check_then_apply();
        return outcome;
    }

    // Beside the rebuild: a file that is not the expected one still leaves nothing written, and the
    // hashing no longer comes on top of the rebuild's time.
    std::atomic<bool> passed{false};
    std::atomic<bool> checking{true};  // the rebuild's hold: lifted once every file passed
    std::jthread checker;
    const bool beside = engine::start_thread(checker, [&](std::stop_token) {
        try {
            check_all(std::min(threads, 2u), true);
        } catch (const engine::work_stopped&) {
            refusing = true;  // the caller stopped the check: the rebuild stops as well
        }
        passed = !refusing;
        if (passed)
            checking = false;
        const std::lock_guard<std::mutex> hold(pace_lock);
        check_over = true;
        paced.notify_all();
    });
    if (!beside) {  // no thread to spare: the check comes first, as on one thread
        check_then_apply();
        return outcome;
    }
    const std::function<void()> also_before = request.before_output;
    request.before_output = [&] {
        if (checker.joinable())
            checker.join();
        if (refused)
            throw std::runtime_error("the CIA file " + refused->cia.string() + " is not the expected one");
        if (refusing)
            throw engine::work_stopped{};
        if (also_before)
            also_before();
    };
    request.held_back = &checking;
    outcome.applied = apply_3ds(std::move(request), texts, [&](const engine::progress& event) {
        {
            std::unique_lock<std::mutex> hold(pace_lock);
            paced.wait(hold, [&] { return check_over || hashed / 2 >= event.bytes_done; });
        }
        if (refusing)
            throw engine::work_stopped{};
        if (passed && on_progress)
            on_progress(event);
    });
    if (checker.joinable())
        checker.join();
    outcome.refused = std::move(refused);
    return outcome;
}

}  // namespace flow
