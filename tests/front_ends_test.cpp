// The window's "Appliquer" and corvane-patch apply run the same flow: over the same inputs they
// give the same kind line, the same error and success texts, the same outputs, and the command
// line fails exactly when the window shows no success.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>

#include "app/paths.hpp"
#include "app/selection.hpp"
#include "app/window.hpp"
#include "app/state.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/formats/release_settings.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/flow_fixtures.hpp"
#include "tests/support/patch_writer.hpp"
#include "flow/outcome_texts.hpp"
#include "shipped/catalogue.hpp"
#include "tools/corvane_patch/cli_options.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// What one front end showed for one apply.
struct shown {
    // Holds its final newline, as in "3DS\n"; empty when the apply was refused before the kind was
    // printed.
    std::string kind_line;             // what went to standard output before the success text
    std::vector<std::string> errors;   // error texts, oldest first
    std::vector<std::string> successes;
    // Each front end has its own sign: a success pop-up for the window, exit status 0 for the
    // command line.
    bool succeeded = false;
};

// The inputs of one case, as both front ends take them.
struct inputs {
    fs::path patch;
    fs::path game;     // CIA file, or the Steam installation folder
    fs::path dlc;      // empty: none
    fs::path output;   // 3DS
    // The window is given these directly; the command line reads them from a file, which is passed
    // for 3DS patches but not for Steam ones.
    engine::release_settings settings;
    bool steam = false;
};

// The window: the choices through the row handlers, then "Appliquer" when it is enabled.
shown through_window(const fs::path& resources, const inputs& in)
{
    // Paired with tear_down_window below, so that each run starts from a window with nothing
    // chosen.
    set_up_window(resources, {QSize(800, 600), in.settings});
    // Each answer is queued just before the handler that asks for it, so the order of these pairs
    // must be kept.
    recorded().file_answers.push_back(app::to_text(in.patch));
    app::explorepatch();
    if (in.steam) {
        recorded().folder_answers.push_back(app::to_text(in.game));
        app::exploreSteamFolder();
    } else {
        recorded().file_answers.push_back(app::to_text(in.game));
        app::exploregame();
        if (!in.dlc.empty()) {
            recorded().file_answers.push_back(app::to_text(in.dlc));
            app::exploredlc();
        }
        recorded().folder_answers.push_back(app::to_text(in.output));
        app::exploreoutput();
    }
    shown seen;
    // When a choice was refused the button may stay disabled. Nothing is then clicked and the kind
    // line stays empty, but pop-ups opened by the handlers are still collected below.
    if (app::state.applybutton->isEnabled()) {
        ::testing::internal::CaptureStdout();
        app::state.applybutton->click();
        seen.kind_line = ::testing::internal::GetCapturedStdout();
    }
    for (QWidget* popup : open_popups()) {
        if (auto* label = popup->findChild<QLabel*>("error_text"))
            seen.errors.push_back(label->text().toStdString());
        if (auto* label = popup->findChild<QLabel*>("confirm_text"))
            seen.successes.push_back(label->text().toStdString());
    }
    seen.succeeded = !seen.successes.empty();
    // The label texts have been copied into strings by now, so closing the window does not lose
    // them.
    tear_down_window();
    return seen;
}

// corvane-patch apply, run in this process. Its error messages are the texts, followed by what
// went wrong in brackets for a failed step; the success text follows the kind line.
shown through_command_line(const fs::path& resources, const fs::path& settings_file, const inputs& in,
                           const std::vector<std::string>& expected_errors)
{
    // Written before the arguments are built, in the format the tool itself reads, so both front
    // ends work from the same settings.
    engine::write_release_settings(settings_file, in.settings);
    // The catalogue is the msg.json of the same resources folder that the window uses; otherwise
    // the texts could not be compared.
    std::vector<std::string> args = {"corvane-patch", "apply", in.patch.string(), "--catalogue",
                                     (resources / "UI" / "msg.json").string()};
    if (in.steam) {
        args.insert(args.end(), {"--steam", in.game.string()});
    } else {
        args.insert(args.end(), {"--game", in.game.string(), "--output", in.output.string(),
                                 "--settings", settings_file.string()});
        if (!in.dlc.empty())
            args.insert(args.end(), {"--dlc", in.dlc.string()});
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not be changed or grown from here
    // until run_cli returns.
    for (std::string& a : args)
        argv.push_back(a.data());
    // A null closes the array, as for main; it is not counted in the size given to run_cli.
    argv.push_back(nullptr);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = tools::run_cli(int(args.size()), argv.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    shown seen;
    seen.succeeded = status == 0;
    // Other statuses would mean something else than a plain success or a failed apply, for
    // instance a bad set of options.
    EXPECT_TRUE(status == 0 || status == 1) << status << " " << err;
    std::string rest = out;
    for (const char* kind : {"3DS\n", "steam\n"})
        if (rest.rfind(kind, 0) == 0) {
            // The kind is cut off the front, so that what remains of standard output is the
            // success text alone.
            seen.kind_line = kind;
            rest = rest.substr(seen.kind_line.size());
        }
    if (!rest.empty()) {
        // The final newline belongs to the printing, not to the text, and is dropped to match what
        // the window's label holds.
        EXPECT_EQ(rest.back(), '\n');
        seen.successes.push_back(rest.substr(0, rest.size() - 1));
    }
    // Each expected text in its order; nothing else on standard error.
    std::size_t at = 0;
    // Standard error also carries the prefix and the details in brackets, so it cannot be compared
    // whole. The expected texts that are found are reported instead; the first one missing ends
    // the search, leaving a shorter list that fails the comparison in the test.
    for (const std::string& text : expected_errors) {
        const std::size_t found = err.find(text, at);
        if (found == std::string::npos)
            break;
        seen.errors.push_back(text);
        // The next search starts after this text, so a text expected twice must be printed twice.
        at = found + text.size();
    }
    const std::string prefix = "corvane-patch apply: ";
    std::size_t messages = 0;
    // Counts the messages by their prefix. More messages than expected texts means an error that
    // the search above did not look for; with no error expected, a single one fails.
    for (std::size_t i = err.find(prefix); i != std::string::npos; i = err.find(prefix, i + 1))
        ++messages;
    EXPECT_LE(messages, expected_errors.size()) << err;
    return seen;
}

class FrontEnds : public ::testing::Test {
protected:
    scratch_dir scratch;
    // Initialised from scratch, so it must stay declared after it.
    fs::path resources = scratch.path / "resources";
    void SetUp() override { write_test_resources(resources); }
};

TEST_F(FrontEnds, GiveTheSameOutcomeAndTexts)
{
    struct expected {
        std::string kind_line;
        std::vector<std::string> errors;
        std::vector<std::string> successes;
    };
    // A case is a pair of steps around one run: make prepares the inputs and the expected texts,
    // check looks at the files left behind. Both are called once per front end.
    struct one_case {
        const char* name;
        // Makes the inputs in `place`, and says what both front ends must show.
        std::function<inputs(const fs::path& place, expected& want)> make;
        // The outputs both must leave, checked in `place`.
        std::function<void(const fs::path& place, const inputs& in)> check;
    };

    // The fixture is handed back through ds as well, because the check needs its expected outputs
    // after the run.
    const auto ds_inputs = [](const fs::path& place, ds_fixture& ds) {
        ds = make_ds_fixture(place);
        inputs in;
        in.patch = ds.patch;
        in.game = ds.game_cia;
        in.dlc = ds.dlc_cia;
        in.output = place / "sortie";
        // Created empty beforehand, which lets the failing cases prove with is_empty that nothing
        // was written.
        fs::create_directories(in.output);
        in.settings = ds.settings;
        return in;
    };
    const auto steam_inputs = [](const steam_fixture& steam) {
        inputs in;
        in.patch = steam.patch;
        in.game = steam.install;
        in.steam = true;
        in.settings = test_settings();
        return in;
    };
    // Shared by the cases through reference captures: each make refills one of them and the check
    // that follows reads it. A check is therefore meaningful only right after its own make.
    ds_fixture ds;
    steam_fixture steam;

    const std::vector<one_case> cases = {
        {"3DS success",
         [&](const fs::path& place, expected& want) {
             // The success text is the catalogue's message, a line break, then the created files,
             // base game first and DLC second.
             want = {"3DS\n", {}, {"patchconfirm text\nFichiers créés : " + (place / "sortie" / "jeu.cia").string() +
                                     ", " + (place / "sortie" / "dlc.cia").string()}};
             return ds_inputs(place, ds);
         },
         [&](const fs::path& place, const inputs&) {
             EXPECT_EQ(read_bytes(place / "sortie" / "jeu.cia"), ds.game_output);
             EXPECT_EQ(read_bytes(place / "sortie" / "dlc.cia"), ds.dlc_output);
         }},
        {"wrong digest",
         [&](const fs::path& place, expected& want) {
             // No kind line is expected: the game is refused for its digest before the patch's
             // kind is told.
             want = {"", {"hasherror text"}, {}};
             inputs in = ds_inputs(place, ds);
             in.game = ds.dlc_cia;  // a real CIA, of another RomFS
             // Without a DLC, the only thing wrong in this case is the game file.
             in.dlc.clear();
             return in;
         },
         [&](const fs::path& place, const inputs&) { EXPECT_TRUE(fs::is_empty(place / "sortie")); }},
        {"wrong key",
         [&](const fs::path& place, expected& want) {
             want = {"3DS\n", {"patchreleaseerror text"}, {}};
             inputs in = ds_inputs(place, ds);
             in.dlc.clear();
             // Flipping bits of one byte is enough to make another key. The game file is still the
             // right one, so the digest passes and the failure comes from the patch's contents.
             in.settings.patch_key[0] ^= 0x21;
             return in;
         },
         [&](const fs::path& place, const inputs&) { EXPECT_TRUE(fs::is_empty(place / "sortie")); }},
        {"DLC failure after a good base game",
         [&](const fs::path& place, expected& want) {
             want = {"", {"patchdamagederror text"}, {}};
             inputs in = ds_inputs(place, ds);
             // The same base-game section; a DLC section whose delta no applier takes.
             const engine::bytes plain = engine::decrypt(engine::getpayload(ds.patch), kTestKey, kTestIv);
             const engine::pieces game =
                 engine::getpieces(plain, engine::getdescriptor(ds.patch, engine::section::game));
             // Copies the decrypted pieces into buffers of their own, as the patch writer takes
             // them, before the patch file is overwritten.
             const ds_section good{buffer(game.head.begin(), game.head.end()),
                                   buffer(game.romfs.begin(), game.romfs.end()),
                                   buffer(game.foot.begin(), game.foot.end())};
             // Replaces the fixture's patch at the same path, so the inputs returned below need no
             // change. The base game keeps its pieces and must still give ds.game_output, while
             // the DLC's delta is plain text.
             write_bytes(ds.patch, make_3ds_patch(good, ds_section{{1, 2}, bytes_of("pas un delta"), {3}}));
             return in;
         },
         [&](const fs::path& place, const inputs&) {
             // The base game finished before the DLC failed and is kept; the failure does not undo
             // it.
             EXPECT_EQ(read_bytes(place / "sortie" / "jeu.cia"), ds.game_output);
             EXPECT_FALSE(fs::exists(place / "sortie" / "dlc.cia"));
         }},
        {"Steam success",
         [&](const fs::path& place, expected& want) {
             steam = make_steam_fixture(place);
             want = {"steam\n", {}, {"patchconfirmsteam text\nDossier créé : " + steam.output.string()}};
             return steam_inputs(steam);
         },
         [&](const fs::path&, const inputs&) {
             for (const auto& [rel, content] : steam.expected)
                 EXPECT_EQ(read_bytes(steam.output / rel), content) << rel;
         }},
        {"Steam partial",
         [&](const fs::path& place, expected& want) {
             steam = make_steam_fixture(place, 1);
             // Two files out of three is told as an error, not a success, so the command line must
             // return 1 although the files that could be made are there and are checked below.
             want = {"steam\n", {"Seuls 2/3 steampatchwarning text\nsteampartialnote text"}, {}};
             return steam_inputs(steam);
         },
         [&](const fs::path&, const inputs&) {
             for (const auto& [rel, content] : steam.expected)
                 EXPECT_EQ(read_bytes(steam.output / rel), content) << rel;
         }},
        {"Steam existing folder",
         [&](const fs::path& place, expected& want) {
             steam = make_steam_fixture(place);
             // The folder the patch would create is already there, and must be refused and left
             // empty.
             fs::create_directories(steam.output);
             want = {"steam\n", {"Le dossier\n" + steam.output.string() + "\nsteamfolderexisterror text"}, {}};
             return steam_inputs(steam);
         },
         [&](const fs::path&, const inputs&) { EXPECT_TRUE(fs::is_empty(steam.output)); }},
    };

    for (const one_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool window : {true, false}) {
            SCOPED_TRACE(window ? "window" : "corvane-patch");
            // A new folder for each front end, so the second cannot meet or reuse the outputs of
            // the first.
            scratch_dir place;
            expected want;
            // Fills want as well, so it must come before the run: the command line is searched for
            // want.errors.
            const inputs in = c.make(place.path, want);
            // The settings file lies beside the output folder, not in it, where it would spoil the
            // is_empty checks.
            const shown seen = window ? through_window(resources, in)
                                      : through_command_line(resources, place.path / "release.ini", in,
                                                             want.errors);
            EXPECT_EQ(seen.kind_line, want.kind_line);
            // The window's pop-ups break a line that holds a long path after a separator; the
            // command line prints the lines as they are.
            const auto flat = [window](std::vector<std::string> texts) {
                // Newlines are removed from both the shown and the expected texts, so for the
                // window a missing line break goes unnoticed; the command line's are compared
                // exactly.
                if (window)
                    for (std::string& text : texts)
                        std::erase(text, '\n');
                return texts;
            };
            EXPECT_EQ(flat(seen.errors), flat(want.errors));
            EXPECT_EQ(flat(seen.successes), flat(want.successes));
            EXPECT_EQ(seen.succeeded, !want.successes.empty());
            c.check(place.path, in);
        }
    }
}

}  // namespace

// The shipped catalogue gives the advice for every cause of a failed step, in French, in both
// programs.
TEST(ShippedCatalogue, HasTheAdviceForEveryCause)
{
    // Read from the source tree, unlike the test resources above, whose texts are placeholders
    // such as "hasherror text".
    const shipped::catalogue texts =
        shipped::read_catalogue(fs::path(CORVANE_SOURCE_DIR) / "resources" / "UI" / "msg.json");
    for (const char* key : flow::kCauseKeys) {
        SCOPED_TRACE(key);
        // Stops the test here when a key is absent, before its text is looked up.
        ASSERT_EQ(texts.count(key), 1u);
        // Each cause must say more than the general message for an unknown failure.
        EXPECT_NE(texts.at(key), texts.at("unknowngamepatcherror"));
        // The advice has to tell the user to try again; the search is case-sensitive.
        EXPECT_NE(texts.at(key).find("réessayez"), std::string::npos);
    }
}
