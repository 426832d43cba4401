// Start-up failures of the real program, run as a child process: each ends with exit status 1,
// before the window appears, and with two lines on standard error: the cause, then what to do.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "engine/formats/release_settings.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/program_runner.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// This is the binary in the build folder. Its release.ini lies beside it, so a test that runs it
// in place gets past the settings step and can fail on resources, display or arguments alone.
const fs::path kProgram = fs::path(CORVANE_BINARY_DIR) / "app" / "corvane-patcher";

const char kGoodSettings[] =
    "patch_key = 2b7e151628aed2a6abf7158809cf4f3c\n"
    "patch_iv = 000102030405060708090A0B0C0D0E0F\n"
    "gameromfshash = 0123456789abcdef0123456789abcdef\n"
    "dlcromfshash = fedcba9876543210fedcba9876543210\n"
    "chat_link = https://chat.example.org/invite\n"
    "forum_link = http://forum.example.org/\n";

void write_text(const fs::path& file, const std::string& text)
{
    // An output stream creates no folders, so the parent must exist first; the installed-package
    // test relies on this for its "share" path.
    fs::create_directories(file.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // child process started next sees the whole text.
    std::ofstream(file, std::ios::binary) << text;
}

// The folders are initialised in the order of declaration, so `scratch` must stay above the two
// paths derived from it. GoogleTest builds a new fixture for each test, which gives each test its
// own runtime folder and its own undamaged resource tree.
struct StartupTest : ::testing::Test {
    scratch_dir scratch;
    fs::path runtime = scratch.path / "runtime";
    fs::path resources = scratch.path / "resources";
    StartupTest()
    {
        fs::create_directories(runtime);
        // Qt warns on standard error about a runtime folder whose permissions are not 0700. Such a
        // warning would be a third line and break the count in expect_failure.
        fs::permissions(runtime, fs::perms::owner_all);
        write_test_resources(resources);
    }

    // Runs the program with Qt's offscreen platform and SDL's dummy audio driver, so that a
    // machine without display or sound card gives the same failures. The display tests below call
    // run_program themselves because they need another platform.
    program_result start(const fs::path& program, const fs::path& cwd)
    {
        return run_program(program, cwd,
                           {"QT_QPA_PLATFORM=offscreen", "SDL_AUDIODRIVER=dummy",
                            "XDG_RUNTIME_DIR=" + runtime.string()});
    }

    // A copy of the program in its own folder, with `settings` as its release settings.
    fs::path program_with_settings(const std::string& name, const std::optional<std::string>& settings)
    {
        // The copy gets a folder of its own so that its release.ini can be varied without touching
        // the one in the build folder. Nothing here deletes an older release.ini: before a name is
        // used again with no settings, its folder has to be removed, as the loop over the bad
        // settings does.
        const fs::path dir = scratch.path / name;
        fs::create_directories(dir);
        fs::copy_file(kProgram, dir / "corvane-patcher", fs::copy_options::overwrite_existing);
        // No value means no file at all, which is a different case from an empty text: that would
        // still create an empty release.ini.
        if (settings)
            write_text(dir / "release.ini", *settings);
        return dir / "corvane-patcher";
    }
};

const char kStartFromResources[] = "corvane-patcher: start it with scripts/start.sh, or from its installed location";
const char kRebuildWithSettings[] =
    "corvane-patcher: rebuild it with valid release settings (cmake -DCORVANE_RELEASE_SETTINGS=...)";
const char kFindADisplay[] = "corvane-patcher: set DISPLAY or start a graphical session";

// Ended by itself with status 1 and exactly two lines on standard error: the cause, holding every
// `part`, then `advice`, the last line.
void expect_failure(const program_result& result, const std::vector<std::string>& parts,
                    const std::string& advice)
{
    // A child that was killed or ran out of time has no exit status of its own, so this is checked
    // apart from the status, whose value then goes into the failure text.
    EXPECT_TRUE(result.exited) << "signal or time limit, status " << result.status;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = lines_of(result.err);
    // The lines are indexed below, so a wrong count has to stop here. ASSERT returns from this
    // helper only: a caller that loops over rows still goes on to its next row.
    ASSERT_EQ(lines.size(), 2u) << result.err;
    // rfind with position 0 can match only at the very start, so this is a "starts with" check
    // that does not search the rest of the line.
    EXPECT_EQ(lines[0].rfind("corvane-patcher: ", 0), 0u) << lines[0];
    // The parts are looked for in the cause line alone; one that appeared only in the advice would
    // still fail.
    for (const std::string& part : parts)
        EXPECT_NE(lines[0].find(part), std::string::npos) << "'" << part << "' not in: " << lines[0];
    EXPECT_EQ(lines[1], advice);
}

}  // namespace

TEST_F(StartupTest, ShippedSettingsAreValidAndSitBesideTheProgram)
{
    const fs::path shipped = CORVANE_RELEASE_SETTINGS;
    // The reader reports invalid settings by throwing, so returning at all is the proof that the
    // shipped file is valid.
    EXPECT_NO_THROW(engine::read_release_settings(shipped));
    EXPECT_EQ(read_bytes(kProgram.parent_path() / "release.ini"), read_bytes(shipped));
    // corvane-patch has its own copy, the same file.
    EXPECT_EQ(read_bytes(fs::path(CORVANE_BINARY_DIR) / "tools" / "corvane_patch" / "release.ini"), read_bytes(shipped));
}

TEST_F(StartupTest, ResourceFailuresEndWithTheCauseAndWhatToDo)
{
    struct row {
        const char* name;
        // A plain function pointer: only lambdas without captures convert to it, so a row can work
        // on nothing but the folder it is handed.
        void (*spoil)(const fs::path& resources);
        std::vector<std::string> parts;
    };
    // Each row does one kind of damage to a complete tree. Without the UI folder the images are
    // gone too, yet the cause must name UI/msg.json, so the catalogue has to be read before them.
    const row rows[] = {
        {"no UI folder", [](const fs::path& r) { fs::remove_all(r / "UI"); }, {"UI/msg.json"}},
        {"no catalogue", [](const fs::path& r) { fs::remove(r / "UI" / "msg.json"); }, {"UI/msg.json"}},
        {"catalogue is a folder",
         [](const fs::path& r) {
             fs::remove(r / "UI" / "msg.json");
             fs::create_directory(r / "UI" / "msg.json");
         },
         {"UI/msg.json"}},
        {"invalid JSON", [](const fs::path& r) { write_text(r / "UI" / "msg.json", "{\"patchtitle\": \"a\",\n"); },
         {"UI/msg.json", "JSON"}},
        {"JSON array", [](const fs::path& r) { write_text(r / "UI" / "msg.json", "[\"patchtitle\"]"); },
         {"UI/msg.json", "object"}},
        {"not a text", [](const fs::path& r) { write_text(r / "UI" / "msg.json", "{\"patchtitle\": 3}"); },
         {"UI/msg.json", "patchtitle"}},
        {"a member that is no text",
         [](const fs::path& r) {
             // The catalogue is written by hand because one member must be a number, not a text.
             // All the expected texts are present as well, so "version" is the only thing left to
             // complain about. Keys and texts are not escaped, so the test catalogue must hold no
             // quotes or backslashes.
             const auto members = test_catalogue();
             std::string json = "{\"version\": 2, ";
             for (const auto& [key, text] : members)
                 json += "\"" + key + "\": \"" + text + "\", ";
             // Takes off the last ", " (two characters): JSON allows no comma before the closing
             // brace, and the row would otherwise fail as invalid JSON.
             json.resize(json.size() - 2);
             write_text(r / "UI" / "msg.json", json + "}");
         },
         {"UI/msg.json", "version"}},
        {"a game name above the output folder",
         [](const fs::path& r) {
             // The catalogue stays complete and only this value changes, so the failure comes from
             // the file name that leads out of its folder and not from a missing key.
             auto members = test_catalogue();
             for (auto& [key, text] : members)
                 if (key == "gamename")
                     text = "../jeu.cia";
             write_catalogue(r, members);
         },
         {"UI/msg.json", "gamename"}},
        {"an absolute DLC name",
         [](const fs::path& r) {
             auto members = test_catalogue();
             for (auto& [key, text] : members)
                 if (key == "dlcname")
                     text = "/tmp/dlc.cia";
             write_catalogue(r, members);
         },
         {"UI/msg.json", "dlcname"}},
        {"no patchtitle", [](const fs::path& r) { write_text(r / "UI" / "msg.json", "{\"patcherror\": \"x\"}"); },
         {"patchtitle"}},
        {"a key missing",
         [](const fs::path& r) {
             auto members = test_catalogue();
             // Removes one key and keeps the others, to show that the message names the very key
             // that is absent.
             std::erase_if(members, [](const auto& m) { return m.first == "hasherror"; });
             write_catalogue(r, members);
         },
         {"UI/msg.json", "hasherror"}},
        {"no icon", [](const fs::path& r) { fs::remove(r / "UI" / "icon.png"); }, {"UI/icon.png"}},
        {"no error icon", [](const fs::path& r) { fs::remove(r / "UI" / "sad.png"); }, {"UI/sad.png"}},
        {"broken success icon", [](const fs::path& r) { write_text(r / "UI" / "happy.png", "no"); },
         {"UI/happy.png"}},
        {"no banner", [](const fs::path& r) { fs::remove(r / "UI" / "tessik.png"); }, {"UI/tessik.png"}},
        {"broken logo", [](const fs::path& r) { write_text(r / "UI" / "logo.png", "not a PNG"); },
         {"UI/logo.png"}},
        {"no main theme", [](const fs::path& r) { fs::remove(r / "sound" / "main.wav"); }, {"sound/main.wav"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh tree for each row, so that the damage of one row cannot hide or cause the
        // failure of the next.
        scratch_dir folder;
        write_test_resources(folder.path);
        r.spoil(folder.path);
        // The spoiled tree is the working directory, which is where the program run from the build
        // folder looks for "UI" and "sound".
        expect_failure(start(kProgram, folder.path), r.parts, kStartFromResources);
    }
}

TEST_F(StartupTest, BadReleaseSettingsNameTheFieldAndWhatToDo)
{
    const std::string good = kGoodSettings;
    // Swaps the text of one field's line and keeps its newline, so the other lines keep their
    // numbers: an empty replacement leaves a blank line. The field must exist in the good text; if
    // it does not, the last substr starts at npos and throws std::out_of_range.
    const auto replaced = [&](const std::string& field, const std::string& line) {
        const auto at = good.find(field + " =");
        const auto end = good.find('\n', at);
        return good.substr(0, at) + line + good.substr(end);
    };
    struct row {
        const char* name;
        std::optional<std::string> settings;
        std::string field;
    };
    // Each row breaks one rule and keeps the others. The key that is not hexadecimal still has 32
    // characters, so its length cannot be the cause, and the upper-case digest has the right
    // length and valid digits.
    const row rows[] = {
        {"no file", std::nullopt, "release.ini"},
        {"no key", replaced("patch_key", "# no key"), "patch_key"},
        {"short IV", replaced("patch_iv", "patch_iv = 0001020304"), "patch_iv"},
        {"key not hexadecimal", replaced("patch_key", "patch_key = 2b7e151628aed2a6abf7158809cf4fzz"), "patch_key"},
        {"upper-case digest", replaced("gameromfshash", "gameromfshash = 0123456789ABCDEF0123456789abcdef"),
         "gameromfshash"},
        {"no DLC digest", replaced("dlcromfshash", ""), "dlcromfshash"},
        {"ftp link", replaced("chat_link", "chat_link = ftp://chat.example.org/"), "chat_link"},
        {"empty forum link", replaced("forum_link", "forum_link ="), "forum_link"},
        {"line without =", good + "forum_link https://x.example.org\n", "line 7"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path program = program_with_settings("bin", r.settings);
        // Read before the catalogue: a working directory without "UI" does not get that far.
        expect_failure(start(program, scratch.path), {r.field, (program.parent_path() / "release.ini").string()},
                       kRebuildWithSettings);
        // Without this, the next row would find the folder with this row's release.ini still in
        // it.
        fs::remove_all(program.parent_path());
    }
    // The good file passes the settings step: the failure is then the missing catalogue, read after it.
    const fs::path program = program_with_settings("bin", good);
    expect_failure(start(program, scratch.path), {"UI/msg.json"}, kStartFromResources);
}

TEST_F(StartupTest, InstalledProgramUsesItsPackageNotTheWorkingDirectory)
{
    // <prefix>/bin/corvane-patcher with <prefix>/share/corvane-patcher/{release.ini,resources}.
    const fs::path prefix = scratch.path / "prefix";
    const fs::path program = prefix / "bin" / "corvane-patcher";
    const fs::path package = prefix / "share" / "corvane-patcher";
    fs::create_directories(program.parent_path());
    fs::copy_file(kProgram, program);
    write_text(package / "release.ini", kGoodSettings);
    write_test_resources(package / "resources");
    // The icon is missing from the package only. The working directory still has one, so a program
    // that looked there would not fail on it, and the full path in the message shows which tree
    // was read.
    fs::remove(package / "resources" / "UI" / "icon.png");
    // A settings file beside the installed program is not the installed one.
    write_text(program.parent_path() / "release.ini", "broken");

    // The working directory holds a complete tree, yet the package's own is used.
    expect_failure(start(program, resources), {(package / "resources" / "UI" / "icon.png").string()},
                   "corvane-patcher: install the patcher again (cmake --install): its resources are damaged");

    // The icon is still missing, yet the message must now be about release.ini: the settings are
    // read before the resources.
    write_text(package / "release.ini", "patch_key = 00\n");
    expect_failure(start(program, resources), {(package / "release.ini").string(), "patch_key"},
                   "corvane-patcher: install the patcher again (cmake --install): its release.ini is damaged");
}

TEST_F(StartupTest, NoDisplayEndsWithTheCauseAndWhatToDoInsteadOfAnAbort)
{
    struct row {
        const char* name;
        std::string display;
        std::string cause;
    };
    const row rows[] = {
        {"no server there", ":65000", "corvane-patcher: cannot open the display :65000"},
        {"none set", "", "corvane-patcher: no display to show the window on (DISPLAY is not set)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The xcb platform needs a display, unlike the offscreen one that start() asks for. An
        // empty DISPLAY is expected to count as one that is not set.
        const program_result result = run_program(
            kProgram, resources,
            {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + r.display, "SDL_AUDIODRIVER=dummy", "XDG_RUNTIME_DIR=" + runtime.string()});
        EXPECT_TRUE(result.exited) << "signal " << result.status;
        EXPECT_EQ(result.status, 1);
        // Nothing of the toolkit's own words ("Reinstalling the application may fix...").
        EXPECT_EQ(lines_of(result.err), std::vector<std::string>({r.cause, kFindADisplay})) << result.err;
    }
}

TEST_F(StartupTest, AnUnknownPlatformNamesItAndWhatToDo)
{
    const program_result result =
        run_program(kProgram, resources, {"QT_QPA_PLATFORM=nowhere", "SDL_AUDIODRIVER=dummy", "XDG_RUNTIME_DIR=" + runtime.string()});
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = lines_of(result.err);
    // back() on an empty vector is undefined, so the test must stop here if nothing was printed.
    ASSERT_FALSE(lines.empty()) << result.err;
    EXPECT_NE(result.err.find("\"nowhere\""), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Reinstalling"), std::string::npos) << result.err;
    // Only the last line is fixed. The number of lines before it is left open, and the platform's
    // name may stand in any of them.
    EXPECT_EQ(lines.back(),
              "corvane-patcher: start it in a graphical session, or name an available platform in QT_QPA_PLATFORM");
}

TEST_F(StartupTest, MoreThanOnePatchOrAnOptionIsAUsageError)
{
    struct row {
        const char* name;
        std::vector<std::string> args;
    };
    const row rows[] = {
        {"two patches", {"a.qzpatch", "b.qzpatch"}},
        {"an unknown option", {"--fullscreen"}},
        {"an empty name", {""}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const program_result result =
            run_program(kProgram, resources, {"QT_QPA_PLATFORM=offscreen", "SDL_AUDIODRIVER=dummy"}, 60, r.args);
        EXPECT_TRUE(result.exited);
        // Wrong arguments give status 2, which tells them apart from the start-up failures with
        // status 1.
        EXPECT_EQ(result.status, 2);
        // This is the whole of standard error, so one extra warning would fail the row. An empty
        // name is refused like the others and not taken for "no patch given".
        EXPECT_EQ(result.err, "corvane-patcher: usage: corvane-patcher [--version] [PATCH.qzpatch]\n");
    }
}

TEST_F(StartupTest, InstallLaysOutProgramSettingsAndResources)
{
    const fs::path prefix = scratch.path / "installed";
    // The paths stand in single quotes so that spaces in them reach cmake intact, and its output
    // goes to a log in the scratch folder.
    const std::string command = "cmake --install '" + std::string(CORVANE_BINARY_DIR) + "' --component patcher --prefix '" +
                                prefix.string() + "' > '" + (scratch.path / "install.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / "corvane-patcher"));
    EXPECT_NO_THROW(engine::read_release_settings(prefix / "share" / "corvane-patcher" / "release.ini"));
    const fs::path installed = prefix / "share" / "corvane-patcher" / "resources";
    const fs::path source = fs::path(CORVANE_SOURCE_DIR) / "resources";
    // The walk starts from the source tree, so a resource added there but not installed is caught
    // without a change to this test. It checks presence only, not contents or extra files.
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file())
            continue;
        const fs::path relative = fs::relative(entry.path(), source);
        SCOPED_TRACE(relative.string());
        EXPECT_TRUE(fs::is_regular_file(installed / relative));
    }
}
