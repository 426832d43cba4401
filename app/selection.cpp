// The browse handlers of the mode rows and the RomFS digest check of a chosen CIA file.
#include "app/selection.hpp"

#include <string>

#include <QSize>

#include "app/busy.hpp"
#include "app/messages.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "app/window.hpp"
#include "engine/bytes.hpp"
#include "engine/cia.hpp"
#include "engine/md5.hpp"

namespace app {
namespace {

const QString kCiaFilters = "3DS rom (*.cia);;all files (*.*)";

// What sets one CIA row apart from the other.
struct cia_row {
    const char* exploring_track;
    QString title;
    observable& text;
    engine::bytes (*extract)(const std::filesystem::path&);
    const std::string& expected_hash;
};

void choose_cia(const cia_row& row)
{
    state.io.playsound("open");
    state.io.queuemusic(row.exploring_track);
    settext(row.text, state.io.open_file(state.window, "/", row.title, kCiaFilters));

    bool accepted = false;
    try {
        const std::filesystem::path cia = to_path(row.text.value);
        const engine::bytes romfs = busy::run([&] { return row.extract(cia); });
        accepted = verifyhash(romfs, QString::fromStdString(row.expected_hash));
    } catch (...) {
        settext(row.text, "");
        state.io.playsound("objection");
        state.io.queuemusic("main");
        error(msg("hasherror"));
    }
    if (!accepted)
        settext(row.text, "");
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
    const std::string digest = busy::run([&] { return engine::md5_hex(source); });
    if (QString::fromStdString(digest) == hash) {
        state.io.playsound("close");
        state.io.queuemusic("main");
        return true;
    }
    state.io.playsound("objection");
    state.io.queuemusic("main");
    error(msg("hasherror"));
    return false;
}

void exploregame()
{
    busy::to_the_end([] {
        choose_cia({"explore1", "Sélectionnez la rom du jeu de base (.cia)", state.gamepath,
                    engine::getromfs, state.settings.gameromfshash});
    });
}

void exploredlc()
{
    busy::to_the_end([] {
        choose_cia({"explore2", "Sélectionnez la rom du DLC (.cia)", state.dlcpath,
                    engine::getdlcromfs, state.settings.dlcromfshash});
    });
}

void exploreoutput()
{
    busy::to_the_end([] {
        choose_folder("explore3", "Sélectionnez le dossier où se trouveront vos roms patchées",
                      state.applypath);
    });
}

void exploreSteamFolder()
{
    busy::to_the_end([] {
        choose_folder("explore1", "Sélectionnez le dossier d'installation du jeu", state.gamepath);
    });
}

}  // namespace app
