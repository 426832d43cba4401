// The apply action.
#include "app/apply.hpp"

#include <iostream>
#include <optional>
#include <string>

#include "app/busy.hpp"
#include "app/outcome_display.hpp"
#include "app/paths.hpp"
#include "app/progress_feed.hpp"
#include "app/state.hpp"
#include "engine/formats/patch_kind.hpp"
#include "flow/apply_flow.hpp"
#include "flow/outcome_texts.hpp"

namespace app {
namespace {

// The apply request from the window's state, taken before the work starts.
flow::apply_request request_from_state()
{
    flow::apply_request request;
    request.kind = state.VERSION;
    request.patchpath = to_path(state.patchpath.value);
    request.gamepath = to_path(state.gamepath.value);
    request.dlcpath = to_path(state.dlcpath.value);
    request.applypath = to_path(state.applypath.value);
    // The files as they were checked when chosen; the steps refuse them if they changed since.
    request.game_cia = state.gamepath.value.isEmpty() ? nullptr : state.game_cia;
    request.dlc_cia = state.dlcpath.value.isEmpty() ? nullptr : state.dlc_cia;
    request.key = state.settings.patch_key;
    request.iv = state.settings.patch_iv;
    request.threads = state.threads;
    return request;
}

void apply_steps()
{
    state.io.haltmusic();
    state.io.playsound("prendca");

    const shipped::catalogue texts = state.UItxt;  // the worker reads its own copy
    const flow::apply_request request = request_from_state();
    const flow::apply_outcome outcome = [&] {
        progress_feed feed;
        const engine::progress_callback events = feed.events();
        return busy::run([&] { return flow::apply(request, texts, events); });
    }();
    // Stopped because the window is closing: what the work made is gone, and nothing is said.
    if (outcome.stopped)
        return;
    // The engine names the Steam output folder before anything can fail; the window shows that
    // name whether the work succeeded or not.
    if (outcome.steam.ran)
        settext(state.applypath, to_text(outcome.steam.applypath));

    const flow::apply_report shown = flow::report_apply(outcome, texts);
    for (const flow::report& failed : shown.failed_steps)
        present(failed);
    if (!shown.kind_line)
        return;
    std::cout << engine::kind_name(state.VERSION) << '\n' << std::flush;
    if (shown.closing)
        present(*shown.closing);
}

}  // namespace

void applypatch()
{
    apply_steps();
}

}  // namespace app
