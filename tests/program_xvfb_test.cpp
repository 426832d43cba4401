// The real program on a real X server (Xvfb): its window's title and size, and the end of the
// program when the window manager's close request reaches the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/app_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/program_runner.hpp"
#include "tests/support/xvfb_server.hpp"

// Last: Xlib's macros (Status, Bool, None...) clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const fs::path kProgram = fs::path(CORVANE_BINARY_DIR) / "app" / "corvane-patcher";

std::string window_title(Display* x, Window window)
{
    const Atom name = XInternAtom(x, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(x, window, name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success && data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// The mapped top-level window titled `title`, or 0.
Window find_window(Display* x, const std::string& title)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0)
        return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable &&
            window_title(x, children[i]) == title)
            found = children[i];
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

// What a window manager sends when the user presses the frame's close control.
void request_close(Display* x, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &event);
    XFlush(x);
}

int ignore_x_errors(Display*, XErrorEvent*)
{
    return 0;
}

}  // namespace

struct ProgramUnderXvfb : ::testing::Test {
    std::unique_ptr<xvfb_server> server;
    scratch_dir scratch;
    fs::path resources = scratch.path / "resources";
    fs::path out = scratch.path / "out.txt";
    fs::path err = scratch.path / "err.txt";
    fs::path runtime = scratch.path / "runtime";
    pid_t program = -1;
    Display* x = nullptr;

    void SetUp() override
    {
        const fs::path xvfb = find_xvfb();
        if (xvfb.empty())
            GTEST_SKIP() << "Xvfb is not installed";
        server = std::make_unique<xvfb_server>(xvfb);
        ASSERT_FALSE(server->display.empty()) << "Xvfb did not start";
        XSetErrorHandler(ignore_x_errors);
        x = XOpenDisplay(server->display.c_str());
        ASSERT_NE(x, nullptr);

        write_test_resources(resources);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }

    // Starts the program on this test's display, silent, with `env` added and `args`.
    void launch(const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {})
    {
        std::vector<std::string> all = {"DISPLAY=" + server->display, "QT_QPA_PLATFORM=xcb",
                                        "SDL_AUDIODRIVER=dummy", "XDG_RUNTIME_DIR=" + runtime.string()};
        for (const std::string& extra : env) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(all, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
            all.push_back(extra);
        }
        program = start_program(kProgram, resources, all, out, err, args);
    }

    void TearDown() override
    {
        if (program > 0)
            wait_program(program, 0, out, err);  // kills it
        if (x != nullptr)
            XCloseDisplay(x);
    }

    // Still running; the child is left to be reaped by wait_program.
    bool running()
    {
        siginfo_t info{};
        return ::waitid(P_PID, id_t(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    Window wait_for_window(const std::string& title,
                           std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < give_up) {
            if (const Window window = find_window(x, title))
                return window;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    // Sends the window manager's close request to `window`; the program must then end by itself.
    program_result close_and_finish(Window window)
    {
        request_close(x, window);
        const program_result result = finish(60);
        EXPECT_FALSE(result.timed_out) << "still running after the close request";
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0) << result.err;
        return result;
    }

    program_result finish(int limit_seconds)
    {
        const program_result result = wait_program(program, limit_seconds, out, err);
        program = -1;
        return result;
    }

    // Runs xdotool on this test's display.
    int xdotool(const std::string& arguments)
    {
        const std::string command = "DISPLAY=" + server->display + " xdotool " + arguments;
        return std::system(command.c_str());
    }
};

TEST_F(ProgramUnderXvfb, WindowHasItsTitleAndSizeAndClosingItEndsTheProgram)
{
    launch();
    const Window window = wait_for_window("Patcher de test");
    if (window == 0)
        FAIL() << "no window titled \"Patcher de test\"; stderr: " << finish(1).err;

    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(x, window, &attributes));
    EXPECT_EQ(attributes.width, 400);
    EXPECT_EQ(attributes.height, 545);
    // No window manager here: the window sits where the program put it, centred on 1024 x 768.
    EXPECT_EQ(attributes.x, 312);
    EXPECT_EQ(attributes.y, 111);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x, window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_TRUE(hints.flags & PMaxSize);
    EXPECT_EQ(hints.min_width, 400);
    EXPECT_EQ(hints.max_width, 400);
    EXPECT_EQ(hints.min_height, 545);
    EXPECT_EQ(hints.max_height, 545);

    const program_result result = close_and_finish(window);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST_F(ProgramUnderXvfb, ClosingTheMainWindowEndsTheProgramWithAPopUpOpen)
{
    if (std::system("command -v xdotool > /dev/null") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    const fs::path not_a_patch = scratch.path / "notes.qzpatch";
    write_bytes(not_a_patch, {'n', 'o', 't', 'e', 's'});

    launch();
    const Window window = wait_for_window("Patcher de test");
    ASSERT_NE(window, 0u) << finish(1).err;
    // "Parcourir" of the patch row, then the file name typed into the dialog.
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(x, window, &attributes));
    ASSERT_EQ(xdotool("mousemove " + std::to_string(attributes.x + 360) + " " +
                      std::to_string(attributes.y + 285) + " click 1"),
              0);
    const Window dialog = wait_for_window("Sélectionnez le patch (.qzpatch)");
    ASSERT_NE(dialog, 0u);
    // The dialog may still be filling itself on a loaded machine: focus it, replace whatever the
    // name field holds, and press Return again until the pop-up shows.
    const std::string id = std::to_string(dialog);
    ASSERT_EQ(xdotool("windowfocus --sync " + id), 0);
    ASSERT_EQ(xdotool("key --clearmodifiers ctrl+a"), 0);
    ASSERT_EQ(xdotool("type --delay 10 '" + not_a_patch.string() + "'"), 0);
    Window popup = 0;
    for (int attempt = 0; attempt < 3 && popup == 0; ++attempt) {
        ASSERT_EQ(xdotool("key Return"), 0);
        popup = wait_for_window("Erreur", std::chrono::seconds(10));
    }
    ASSERT_NE(popup, 0u) << "no error pop-up";
    ASSERT_TRUE(XGetWindowAttributes(x, popup, &attributes));
    EXPECT_EQ(attributes.width, 400);
    EXPECT_EQ(attributes.height, 150);
    EXPECT_EQ(attributes.x, 312);
    EXPECT_EQ(attributes.y, 309);

    close_and_finish(window);
}

// A session without a runtime folder and a machine without a sound card: nothing on standard
// error but one line saying that the patcher runs without sound.
TEST_F(ProgramUnderXvfb, NoRuntimeFolderAndNoSoundCardGiveOneShortLine)
{
    // libasound's configuration leads its default device to one that does not exist, on any
    // machine; libasound reports that on standard error unless told otherwise.
    const fs::path alsa = scratch.path / "alsa.conf";
    write_bytes(alsa, [] {
        const std::string text = "pcm.!default { type plug slave.pcm \"nothing_named_so\" }\n";
        return buffer(text.begin(), text.end());
    }());
    launch({"XDG_RUNTIME_DIR=", "SDL_AUDIODRIVER=alsa", "ALSA_CONFIG_PATH=" + alsa.string()});
    const Window window = wait_for_window("Patcher de test");
    ASSERT_NE(window, 0u) << finish(1).err;
    const program_result result = close_and_finish(window);
    EXPECT_EQ(result.err, "corvane-patcher: no sound device: the patcher runs without sound\n");
}

// The patch named on the command line is taken once the window is up: a file that is no patch
// brings the error pop-up over the window.
TEST_F(ProgramUnderXvfb, CommandLinePatchIsTakenOnceTheWindowShows)
{
    const fs::path not_a_patch = scratch.path / "Téléchargements" / "notes.qzpatch";
    fs::create_directories(not_a_patch.parent_path());
    write_bytes(not_a_patch, {'n', 'o', 't', 'e', 's'});
    launch({}, {not_a_patch.string()});
    const Window window = wait_for_window("Patcher de test");
    ASSERT_NE(window, 0u) << finish(1).err;
    const Window popup = wait_for_window("Erreur");
    ASSERT_NE(popup, 0u) << "no error pop-up";
    const program_result result = close_and_finish(window);
    EXPECT_EQ(result.err, "");
}

namespace {

// The windows a window manager manages, in its stacking order, bottom first.
std::vector<Window> client_stacking(Display* x)
{
    const Atom stacking = XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> order;
    if (XGetWindowProperty(x, DefaultRootWindow(x), stacking, 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success && data != nullptr) {
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        order.assign(ids, ids + count);
        XFree(data);
    }
    return order;
}

// The managed window titled `title`, or 0.
Window find_client(Display* x, const std::string& title)
{
    for (const Window window : client_stacking(x))
        if (window_title(x, window) == title)
            return window;
    return 0;
}

// Where a client window's top-left corner is on the screen, frames and all.
std::pair<int, int> screen_position(Display* x, Window window)
{
    int at_x = 0, at_y = 0;
    Window child = 0;
    XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &at_x, &at_y, &child);
    return {at_x, at_y};
}

}  // namespace

// Under a window manager the pop-ups are transient for the main window, with their own titles, and
// stay above it when the user clicks the main window.
TEST_F(ProgramUnderXvfb, PopUpsStayAboveTheMainWindowUnderAWindowManager)
{
    const fs::path openbox = "/usr/bin/openbox";
    if (!fs::exists(openbox) || std::system("command -v xdotool > /dev/null") != 0)
        GTEST_SKIP() << "openbox or xdotool is not installed";
    const fs::path home = scratch.path / "home";
    fs::create_directories(home);
    const pid_t manager = start_program(openbox, scratch.path, {"DISPLAY=" + server->display, "HOME=" + home.string()},
                                        scratch.path / "wm_out.txt", scratch.path / "wm_err.txt", {"--sm-disable"});
    struct stop_manager {
        pid_t pid;
        fs::path out, err;
        ~stop_manager() { wait_program(pid, 0, out, err); }
    } stopped{manager, scratch.path / "wm_out.txt", scratch.path / "wm_err.txt"};
    // The manager is up once it names itself on the root window.
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    for (int i = 0; i < 200; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool up = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format,
                                           &count, &after, &data) == Success && count == 1;
        if (data != nullptr)
            XFree(data);
        if (up)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const fs::path not_a_patch = scratch.path / "notes.qzpatch";
    write_bytes(not_a_patch, {'n', 'o', 't', 'e', 's'});
    launch({}, {not_a_patch.string()});
    Window window = 0, popup = 0;
    for (int i = 0; i < 600 && (window == 0 || popup == 0) && running(); ++i) {
        window = find_client(x, "Patcher de test");
        popup = find_client(x, "Erreur");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(window, 0u) << finish(1).err;
    ASSERT_NE(popup, 0u) << "no error pop-up";

    const auto transient_for = [&](Window w) {
        Window owner = 0;
        return XGetTransientForHint(x, w, &owner) ? owner : Window(0);
    };
    EXPECT_EQ(transient_for(popup), window);

    // A click on the main window's logo, which the pop-up does not cover, raises the main window;
    // the pop-up stays above it.
    const auto [left, top] = screen_position(x, window);
    ASSERT_EQ(xdotool("mousemove " + std::to_string(left + 60) + " " + std::to_string(top + 40) + " click 1"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<Window> order = client_stacking(x);
    const auto place = [&](Window w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    ASSERT_LT(place(window), std::ptrdiff_t(order.size()));
    EXPECT_GT(place(popup), place(window));

    // The credits pop-up ("Crédits" at 230, 507 in the window) is the main window's too.
    ASSERT_EQ(xdotool("mousemove " + std::to_string(left + 260) + " " + std::to_string(top + 520) + " click 1"), 0);
    Window credits = 0;
    for (int i = 0; i < 200 && credits == 0; ++i) {
        credits = find_client(x, "Crédits");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(credits, 0u) << "no credits pop-up";
    EXPECT_EQ(transient_for(credits), window);
    order = client_stacking(x);
    EXPECT_GT(place(credits), place(window));

    close_and_finish(window);
}
