// The browse handlers of the mode rows and the RomFS digest check of a chosen CIA file.
#include "app/selection.hpp"

#include <string>

#include <QSize>

#include "app/busy.hpp"
#include "app/outcome_display.hpp"
#include "app/paths.hpp"
#include "app/progress_feed.hpp"
#include "app/state.hpp"
#include "app/window.hpp"
#include "engine/files/bytes.hpp"
#include "engine/formats/ds_patch.hpp"
#include "flow/digest_check.hpp"
#include "flow/outcome_texts.hpp"

namespace app {
namespace {

const QString kCiaFilters = "3DS rom (*.cia);;all files (*.*)";

// What sets one CIA row apart from the other.
struct cia_row {
    const char* exploring_track;
    QString title;
    observable& text;
    flow::opened_cia& opened;
    engine::section which;
};

// The cues and pop-up of a digest check that could be made; true when the file is kept.
bool show_digest(const flow::digest_outcome& checked)
{
    present(flow::digest_report(checked, state.UItxt));
    return checked.matches;
}

void choose_cia(const cia_row& row)
{
    state.io.playsound("open");
    state.io.queuemusic(row.exploring_track);
    settext(row.text, state.io.open_file(state.window, "/", row.title, kCiaFilters));
    row.opened.reset();

    bool accepted = false;
    bool refused = false;  // no digest could be made, or showing its outcome failed
    try {
        const std::filesystem::path cia = to_path(row.text.value);
        const flow::digest_outcome checked = [&] {
            progress_feed feed;
            const engine::progress_callback events = feed.events();
            return busy::run([&] { return flow::check_cia(cia, row.which, state.settings, state.threads, events); });
        }();
        if (checked.readable) {
            accepted = show_digest(checked);
            if (accepted)
                row.opened = checked.file;
        } else
            refused = true;
    } catch (const engine::work_stopped&) {
        // The window is closing: the choice is dropped without a word.
        settext(row.text, "");
        buttonswitch();
        return;
    } catch (...) {
        refused = true;
    }
    if (refused) {
        settext(row.text, "");
        // The report of a file from which no RomFS could be cut: "hasherror".
        present(flow::digest_report(flow::digest_outcome{}, state.UItxt));
    }
    if (!accepted) {
        settext(row.text, "");
        row.opened.reset();
    }
    buttonswitch();
}

void choose_folder(const char* exploring_track, const QString& title, observable& text)
{
    state.io.playsound("open");
    state.io.queuemusic(exploring_track);
    settext(text, state.io.choose_folder(state.window, "/", title));
    buttonswitch();
    if (!text.value.isEmpty()) {
        state.io.playsound("close");
        state.io.queuemusic("main");
    } else {
        state.io.playmusic("main");
    }
}

}  // namespace

bool verifyhash(engine::byte_view source, const QString& hash)
{
    // A RomFS can weigh gigabytes: the digest is computed off the window's thread.
    const std::string expected = hash.toStdString();
    return show_digest(busy::run([&] { return flow::check_romfs(source, expected); }));
}

void exploregame()
{
    choose_cia({"explore1", "Sélectionnez la rom du jeu de base (.cia)", state.gamepath,
                state.game_cia, engine::section::game});
}

void exploredlc()
{
    choose_cia({"explore2", "Sélectionnez la rom du DLC (.cia)", state.dlcpath,
                state.dlc_cia, engine::section::dlc});
}

void exploreoutput()
{
    choose_folder("explore3", "Sélectionnez le dossier où se trouveront vos roms patchées",
                  state.applypath);
}

void exploreSteamFolder()
{
    choose_folder("explore1", "Sélectionnez le dossier d'installation du jeu", state.gamepath);
}

}  // namespace app
