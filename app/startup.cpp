// Start-up: the program-wide state, the release settings, the audio, the message catalogue and
// the main window, in this order, then the event loop. Nothing here is caught: a failing step
// ends the program before the window appears.
#include <fstream>
#include <ios>
#include <iterator>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QByteArray>
#include <QGuiApplication>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QScreen>

#include "app/handlers.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "audio/cues.hpp"

namespace app {
namespace {

const char* const kCatalogueKeys[] = {
    "patchtitle", "patcherror", "hasherror", "gamename", "dlcname", "unknowngamepatcherror",
    "unknowndlcpatcherror", "patchconfirm", "patchconfirmsteam", "steamfolderexisterror",
    "steampatchwarning"};

}  // namespace

void load_catalogue()
{
    const std::filesystem::path file = resource_path("UI/msg.json");
    const std::string where = "message catalogue " + file.string();
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + where);
    std::string raw;
    try {
        raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception& failure) {
        // The stream library throws on some read errors (a folder, for one) whatever its mask.
        throw std::runtime_error("cannot read " + where + ": " + failure.what());
    }
    if (in.bad())
        throw std::runtime_error("cannot read " + where);
    in.close();

    QJsonParseError problem{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(raw.data(), qsizetype(raw.size())), &problem);
    if (problem.error != QJsonParseError::NoError)
        throw std::runtime_error(where + " is not valid JSON: " +
                                 problem.errorString().toStdString() + " at byte " +
                                 std::to_string(problem.offset));
    if (!document.isObject())
        throw std::runtime_error(where + " must hold one JSON object of texts");

    std::map<QString, QString> texts;
    const QJsonObject members = document.object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (!it.value().isString())
            throw std::runtime_error(where + ": the member \"" + it.key().toStdString() +
                                     "\" is not a text");
        texts[it.key()] = it.value().toString();
    }
    // Every text the program uses must be there from the start: a handler that met a missing one
    // halfway would end before it put the window right again.
    for (const char* key : kCatalogueKeys)
        if (texts.find(key) == texts.end())
            throw std::runtime_error(where + " has no text under \"" + key + "\"");
    state.UItxt = std::move(texts);
}

int run_patcher()
{
    // The program takes no arguments; Qt is given none of the command line either.
    int argc = 1;
    char name[] = "corvane-patcher";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    state.io = real_seams();

    // 1. The main window; it holds every widget and owns every pop-up.
    QWidget window;
    state.window = &window;
    // Closing the main window ends the program, even while pop-ups are still open.
    new event_hook(&window, [](QObject*, QEvent* event) {
        if (event->type() == QEvent::Close && event->isAccepted())
            QCoreApplication::quit();
        return false;
    });

    // 2, 3.
    state.VERSION = engine::patch_kind::none;
    state.settings = engine::read_release_settings(release_settings_file());

    // 4.
    for (observable* text : {&state.gamepath, &state.dlcpath, &state.applypath, &state.patchpath,
                             &state.avancement})
        settext(*text, "");

    // 5. The screen size is read once; every window is centred from this reading.
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        throw std::runtime_error("no screen to show the window on");
    state.screen = screen->size();
    const QPoint at = centred(state.screen, 400, 545);

    // 6. Without an audio device the patcher runs silent.
    audio::init_audio(0.1);
    try {
        // 7 to 13.
        load_catalogue();
        build_patch_rows();
        window.setWindowTitle(msg("patchtitle"));
        window.resize(400, 545);
        window.move(at);
        window.setFixedSize(400, 545);
        window.setWindowIcon(QIcon(load_image("UI/icon.png")));
        build_image_rows();
        // The pop-ups' icons are loaded when a pop-up opens; a broken one found then would end
        // its handler halfway, so both are tried once here.
        load_image("UI/sad.png");
        load_image("UI/happy.png");

        // 14, 15.
        state.io.playmusic("main");
        window.show();
        const int status = application.exec();
        audio::close_audio();
        state.window = nullptr;
        return status;
    } catch (...) {
        audio::close_audio();
        throw;
    }
}

}  // namespace app
