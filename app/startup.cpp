#include "app/startup.hpp"

#include <stdexcept>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

#include "app/event_hook.hpp"
#include "app/messages.hpp"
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
void build_on(QWidget& window, const startup_inputs& inputs)
{
    state.VERSION = engine::patch_kind::none;
    state.settings = inputs.read_settings();
    for (observable* text : {&state.gamepath, &state.dlcpath, &state.applypath, &state.patchpath,
                             &state.avancement})
        settext(*text, "");

    // The screen size is read once; every window is centred from this reading.
    state.screen = inputs.read_screen_size();
    const QPoint at = centred(state.screen, 400, 545);

    state.io.start_audio(0.1);
    try {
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

        state.io.playmusic("main");
        window.show();
    } catch (...) {
        state.io.stop_audio();
        throw;
    }
}

}  // namespace

void build_patcher(const startup_inputs& inputs)
{
    state.io = inputs.io;
    // The main window holds every widget and owns every pop-up; a failing step removes it again.
    state.window = new QWidget;
    try {
        build_on(*state.window, inputs);
    } catch (...) {
        delete state.window;
        state.window = nullptr;
        throw;
    }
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

int run_patcher()
{
    // The program takes no arguments; Qt is given none of the command line either.
    int argc = 1;
    char name[] = "corvane-patcher";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    build_patcher(real_inputs());
    return run_event_loop();
}

}  // namespace app
