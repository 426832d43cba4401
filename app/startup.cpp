#include "app/startup.hpp"

#include <stdexcept>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

#include "app/event_hook.hpp"
#include "app/messages.hpp"
#include "app/progress_feed.hpp"
#include "app/real_seams.hpp"
#include "app/window.hpp"
#include "shipped/shipped_files.hpp"

namespace app {

startup_inputs real_inputs()
{
    startup_inputs inputs;
    inputs.io = real_seams();
    inputs.read_settings = [] { return engine::read_release_settings(shipped::release_settings_file()); };
    inputs.read_screen_size = [] {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr)
            throw std::runtime_error("no screen to show the window on");
        return screen->size();
    };
    return inputs;
}

namespace {

// Every start-up step after the main window's creation, in order.
void build_on(QWidget& window, const startup_inputs& inputs, startup_step& reached)
{
    state.VERSION = engine::patch_kind::none;
    reached = startup_step::settings;
    state.settings = inputs.read_settings();
    for (observable* text : {&state.gamepath, &state.dlcpath, &state.applypath, &state.patchpath,
                             &state.avancement})
        settext(*text, "");

    // The screen size is read once; every window is centred from this reading.
    reached = startup_step::screen;
    state.screen = inputs.read_screen_size();
    const QPoint at = centred(state.screen, 400, 545);

    state.io.start_audio(0.1);
    reached = startup_step::resources;
    try {
        load_catalogue();
        build_patch_rows();
        window.setWindowTitle(msg("patchtitle"));
        window.resize(400, 545);
        window.move(at);
        window.setFixedSize(400, 545);
        window.setWindowIcon(QIcon(load_image("UI/icon.png")));
        build_image_rows();
        build_progress_bar();
        // The pop-ups' icons are loaded when a pop-up opens; a broken one found then would end
        // its handler halfway, so both are tried once here.
        load_image("UI/sad.png");
        load_image("UI/happy.png");
        take_dropped_patches();

        state.io.playmusic("main");
        window.show();
    } catch (...) {
        state.io.stop_audio();
        throw;
    }
}

}  // namespace

std::string advice_after(startup_step step)
{
    // Installed, the package holds everything the program reads; in the build tree the resources
    // are those of the working directory, which scripts/start.sh sets.
    const bool installed = !shipped::package_dir().empty();
    switch (step) {
    case startup_step::toolkit:
    case startup_step::screen:
        return "set DISPLAY or start a graphical session";
    case startup_step::settings:
        return installed ? "install the patcher again (cmake --install): its release.ini is damaged"
                         : "rebuild it with valid release settings (cmake -DCORVANE_RELEASE_SETTINGS=...)";
    case startup_step::resources:
        return installed ? "install the patcher again (cmake --install): its resources are damaged"
                         : "start it with scripts/start.sh, or from its installed location";
    case startup_step::done:
        break;
    }
    return {};
}

void build_patcher(const startup_inputs& inputs, startup_step& reached)
{
    state.io = inputs.io;
    // The main window holds every widget and owns every pop-up; a failing step removes it again.
    state.window = new QWidget;
    try {
        build_on(*state.window, inputs, reached);
    } catch (...) {
        delete state.window;
        state.window = nullptr;
        throw;
    }
    reached = startup_step::done;
    // Taken as if chosen in the patch row's dialog, once the window shows and the theme plays.
    if (!inputs.patch.isEmpty())
        takepatch_later(inputs.patch);
}

void build_patcher(const startup_inputs& inputs)
{
    startup_step reached = startup_step::toolkit;
    build_patcher(inputs, reached);
}

int run_event_loop()
{
    // Closing the main window ends the program, even while pop-ups are still open.
    new event_hook(state.window, [](QObject*, QEvent* event) {
        if (event->type() == QEvent::Close && event->isAccepted())
            QCoreApplication::quit();
        return false;
    });
    const int status = QApplication::exec();
    state.io.stop_audio();
    delete state.window;
    state.window = nullptr;
    return status;
}

int run_patcher(const QString& patch, startup_step& reached)
{
    // Qt is given none of the command line: its own options are not the program's.
    reached = startup_step::toolkit;
    int argc = 1;
    char name[] = "corvane-patcher";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    load_toolkit_translation();
    use_package_font();
    startup_inputs inputs = real_inputs();
    inputs.patch = patch;
    build_patcher(inputs, reached);
    return run_event_loop();
}

}  // namespace app
