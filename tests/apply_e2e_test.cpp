// One 3DS apply through the real program on a real X server, driven as a user would with xdotool:
// clicks on the real buttons, paths typed into the real file dialogs, then the output file, the
// kind line on standard output and the success pop-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "engine/formats/release_settings.hpp"
#include "tests/support/files.hpp"
#include "tests/support/flow_fixtures.hpp"
#include "tests/support/patch_writer.hpp"
#include "tests/support/program_runner.hpp"
#include "tests/support/xvfb_server.hpp"

extern char** environ;

using namespace testing_support;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

const fs::path kProgram = fs::path(CORVANE_BINARY_DIR) / "app" / "corvane-patcher";
const fs::path kResources = fs::path(CORVANE_SOURCE_DIR) / "resources";
const fs::path kXdotool = "/usr/bin/xdotool";

// Runs xdotool with `args` on `display`; gives its standard output (empty when it fails).
std::string xdotool(const std::string& display, const std::vector<std::string>& args)
{
    std::vector<std::string> argv_text = {kXdotool.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Window titles are UTF-8 ("Patch réussi!"): without a UTF-8 locale xdotool cannot match them.
    std::vector<std::string> env_text = {"DISPLAY=" + display, "LC_ALL=C.UTF-8"};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0)
            env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (spawned == 0) {
        char chunk[256];
        ssize_t n = 0;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
            out.append(chunk, std::size_t(n));
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            out.clear();
    }
    ::close(fds[0]);
    return out;
}

// Polls `ready` every 100 ms for at most `limit`.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready)
{
    const auto give_up = clock_type::now() + limit;
    while (clock_type::now() < give_up) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ready();
}

struct desktop {
    std::string display;

    // The first visible window whose name matches the regular expression `name`.
    std::optional<std::string> window(const std::string& name) const
    {
        const std::string ids = xdotool(display, {"search", "--onlyvisible", "--name", name});
        if (ids.empty())
            return std::nullopt;
        return ids.substr(0, ids.find('\n'));
    }
    bool gone(const std::string& id) const
    {
        const std::string visible = xdotool(display, {"search", "--onlyvisible", "--name", "."});
        return visible.find(id + "\n") == std::string::npos;
    }
    void click(const std::string& id, int x, int y) const
    {
        xdotool(display, {"mousemove", "--window", id, std::to_string(x), std::to_string(y)});
        xdotool(display, {"click", "1"});
    }
    // Clicks (x, y) of the window until a dialog matching `title` shows; gives its id. A click
    // can be dropped on purpose: the window takes no input while the previous choice is still
    // being checked. A repeated click while the dialog is on its way is harmless, since the dialog
    // is modal.
    std::optional<std::string> open_dialog(const std::string& id, int x, int y,
                                           const std::string& title) const
    {
        for (int attempt = 0; attempt < 10; ++attempt) {
            click(id, x, y);
            std::optional<std::string> dialog;
            if (wait_until(std::chrono::seconds(3), [&] { return (dialog = window(title)).has_value(); }))
                return dialog;
        }
        return std::nullopt;
    }
    // Types `path` into the focused name field of the dialog and confirms it with Return.
    bool answer_dialog(const std::string& dialog, const std::string& path) const
    {
        xdotool(display, {"windowfocus", "--sync", dialog});
        xdotool(display, {"key", "--clearmodifiers", "ctrl+a"});
        xdotool(display, {"type", "--delay", "20", path});
        for (int attempt = 0; attempt < 3; ++attempt) {
            xdotool(display, {"key", "Return"});
            if (wait_until(std::chrono::seconds(5), [&] { return gone(dialog); }))
                return true;
        }
        return false;
    }
};

QString catalogue_text(const fs::path& resources, const char* key)
{
    QFile file(QString::fromStdString((resources / "UI" / "msg.json").string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(key).toString();
}

}  // namespace

TEST(ApplyUnderXvfb, UserPatchesTheBaseGameThroughTheRealWindow)
{
    if (find_xvfb().empty() || !fs::exists(kXdotool))
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    xvfb_server server;
    ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
    const desktop screen{server.display};

    // The program runs as a copy with its own release settings, which match the fixtures, from a
    // copy of the shipped resources. Paths are plain ASCII so that xdotool can type them.
    scratch_dir scratch;
    const fs::path bin = scratch.path / "bin";
    const fs::path resources = scratch.path / "resources";
    const fs::path inputs = scratch.path / "inputs";
    const fs::path output = scratch.path / "output";
    const fs::path runtime = scratch.path / "runtime";
    for (const fs::path& dir : {bin, inputs, output, runtime})
        fs::create_directories(dir);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::copy(kResources, resources, fs::copy_options::recursive);
    fs::copy_file(kProgram, bin / "corvane-patcher");
    const ds_fixture ds = make_ds_fixture(scratch.path);
    const fs::path patch = inputs / "patch.qzpatch";
    const fs::path game = inputs / "game.cia";
    fs::rename(ds.patch, patch);
    fs::rename(ds.game_cia, game);
    engine::write_release_settings(bin / "release.ini", ds.settings);

    const QString title = catalogue_text(resources, "patchtitle");
    const QString gamename = catalogue_text(resources, "gamename");
    ASSERT_FALSE(title.isEmpty());
    ASSERT_FALSE(gamename.isEmpty());

    const fs::path out = scratch.path / "out.txt", err = scratch.path / "err.txt";
    const pid_t program = start_program(bin / "corvane-patcher", resources,
                                        {"DISPLAY=" + server.display, "QT_QPA_PLATFORM=xcb",
                                         "SDL_AUDIODRIVER=dummy", "LC_ALL=C.UTF-8",
                                         "XDG_RUNTIME_DIR=" + runtime.string()},
                                        out, err);
    // Whatever happens below, the program ends with the test.
    struct ender {
        pid_t program;
        const fs::path &out, &err;
        ~ender()
        {
            if (program > 0) {
                ::kill(program, SIGTERM);
                wait_program(program, 10, out, err);
            }
        }
    } end{program, out, err};

    std::optional<std::string> window;
    ASSERT_TRUE(wait_until(std::chrono::seconds(60), [&] {
        return (window = screen.window(joined({"^", title.toStdString(), "$"}))).has_value();
    })) << "the main window did not show";
    const std::string main = *window;

    // The patch row (Parcourir at 320, 272), then the 3DS rows that it adds.
    auto dialog = screen.open_dialog(main, 340, 282, "le patch");
    ASSERT_TRUE(dialog) << "no patch dialog";
    ASSERT_TRUE(screen.answer_dialog(*dialog, patch.string()));

    dialog = screen.open_dialog(main, 340, 347, "jeu de base");
    ASSERT_TRUE(dialog) << "no base-game dialog (was the patch recognised?)";
    ASSERT_TRUE(screen.answer_dialog(*dialog, game.string()));

    dialog = screen.open_dialog(main, 340, 477, "trouveront");
    ASSERT_TRUE(dialog) << "no output-folder dialog";
    ASSERT_TRUE(screen.answer_dialog(*dialog, output.string()));

    // "Appliquer" at (110, 507), pressed again only if the first press was dropped while the
    // output choice was still finishing and nothing was printed.
    bool confirmed = false;
    for (int attempt = 0; attempt < 12 && !confirmed; ++attempt) {
        if (attempt == 0 || read_bytes(out).empty())
            screen.click(main, 130, 517);
        confirmed = wait_until(std::chrono::seconds(5),
                               [&] { return screen.window("^Patch réussi!$").has_value(); });
    }
    EXPECT_TRUE(confirmed) << "no success pop-up; an error pop-up shows: "
                           << screen.window("^Erreur$").has_value();
    EXPECT_FALSE(screen.window("^Erreur$").has_value());

    const fs::path written = output / gamename.toStdString();
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(read_bytes(written), ds.game_output);
    EXPECT_EQ(text_of(read_bytes(out)), "3DS\n");
}
