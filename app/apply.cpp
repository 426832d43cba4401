// The apply action.
#include "app/apply.hpp"

#include <iostream>
#include <optional>
#include <string>

#include "app/busy.hpp"
#include "app/messages.hpp"
#include "app/paths.hpp"
#include "app/popups.hpp"
#include "app/state.hpp"
#include "app/window.hpp"
#include "engine/bytes.hpp"
#include "engine/patch_kind.hpp"
#include "engine/rebuild.hpp"
#include "engine/steam.hpp"

namespace app {
namespace {

// The inputs of one 3DS rebuild, taken from the window's state before the work starts.
engine::ds_job ds_job_for(const observable& cia, const char* outname_key)
{
    engine::ds_job job;
    job.patchpath = to_path(state.patchpath.value);
    job.ciapath = to_path(cia.value);
    job.applypath = to_path(state.applypath.value);
    job.outname = msg(outname_key).toStdString();
    job.key = state.settings.patch_key;
    job.iv = state.settings.patch_iv;
    return job;
}

engine::steam_result run_patchsteam()
{
    const std::filesystem::path game = to_path(state.gamepath.value);
    const std::filesystem::path patch = to_path(state.patchpath.value);
    std::filesystem::path output = to_path(state.applypath.value);
    // The engine names the output folder before anything can fail; the window shows that name
    // whether the work succeeds or not.
    struct show_output {
        const std::filesystem::path& output;
        ~show_output() { settext(state.applypath, to_text(output)); }
    } shown{output};
    return busy::run([&] {
        return engine::patchsteam(game, patch, output, [](const std::string& text) {
            busy::post([text = QString::fromStdString(text)] { settext(state.avancement, text); });
        });
    });
}

void report_failure(const char* key)
{
    state.io.playsound("objection");
    state.io.queuemusic("main");
    error(msg(key));
}

void apply_steps()
{
    state.io.haltmusic();
    state.io.playsound("prendca");

    std::optional<engine::steam_result> steam;
    if (!state.gamepath.value.isEmpty()) {
        try {
            if (state.VERSION == engine::patch_kind::ds) {
                const engine::ds_job job = ds_job_for(state.gamepath, "gamename");
                busy::run([&] { engine::patchgame(job); });
            } else if (state.VERSION == engine::patch_kind::steam) {
                steam = run_patchsteam();
            }
        } catch (...) {
            report_failure("unknowngamepatcherror");
        }
    }

    if (!state.dlcpath.value.isEmpty()) {
        try {
            if (state.VERSION == engine::patch_kind::ds) {
                const engine::ds_job job = ds_job_for(state.dlcpath, "dlcname");
                busy::run([&] { engine::patchdlc(job); });
            }
        } catch (...) {
            report_failure("unknowndlcpatcherror");
            return;
        }
    }

    std::cout << engine::kind_name(state.VERSION) << '\n' << std::flush;

    if (state.VERSION == engine::patch_kind::ds) {
        state.io.playmusic("applied");
        confirm(msg("patchconfirm"));
    } else if (!steam) {
        // The error pop-up of the failed step is the whole report.
    } else if (steam->count == -1 && steam->success == -1) {
        state.io.playsound("objection");
        state.io.queuemusic("main");
        error("Le dossier\n" + state.applypath.value + "\n" + msg("steamfolderexisterror"));
    } else if (steam->count != steam->success) {
        state.io.playsound("objection");
        state.io.queuemusic("main");
        error("Seuls " + QString::number(steam->success) + "/" + QString::number(steam->count) + " " +
              msg("steampatchwarning"));
    } else {
        state.io.playmusic("applied");
        confirm(msg("patchconfirmsteam"));
    }
}

}  // namespace

void applypatch()
{
    apply_steps();
}

}  // namespace app
