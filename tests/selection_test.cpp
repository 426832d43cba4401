// Choosing the base game, the DLC, the output folder and the Steam installation: the cues, the
// dialogs, the digest check and the state of "Appliquer" that each choice leaves.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/selection.hpp"
#include "app/window.hpp"
#include "app/state.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/flow_fixtures.hpp"

using namespace testing_support;
using cues = std::vector<std::string>;

namespace {

const QString kGameTitle = "Sélectionnez la rom du jeu de base (.cia)";
const QString kDlcTitle = "Sélectionnez la rom du DLC (.cia)";
const QString kCiaFilters = "3DS rom (*.cia);;all files (*.*)";

// The texts of the error pop-ups that are open, oldest first.
std::vector<QString> error_texts()
{
    std::vector<QString> texts;
    for (QWidget* popup : open_popups()) {
        EXPECT_EQ(popup->windowTitle(), "Erreur");
        if (auto* label = popup->findChild<QLabel*>("error_text"))
            texts.push_back(label->text());
    }
    return texts;
}

class Selection : public ::testing::Test {
protected:
    scratch_dir scratch;
    std::filesystem::path inputs = scratch.path / "entrées";
    std::filesystem::path output = scratch.path / "sortie é";
    ds_fixture ds;

    void SetUp() override
    {
        std::filesystem::create_directories(inputs);
        std::filesystem::create_directories(output);
        write_test_resources(scratch.path / "resources");
        ds = make_ds_fixture(inputs);
        window_options options;
        options.settings = ds.settings;
        set_up_window(scratch.path / "resources", options);
    }
    void TearDown() override { tear_down_window(); }

    // Chooses `patch` through the patch row, then forgets what that recorded.
    void choose_patch(const std::filesystem::path& patch)
    {
        recorded().file_answers.push_back(app::to_text(patch));
        app::explorepatch();
        ASSERT_NE(app::state.VERSION, engine::patch_kind::none);
        recorded().cues.clear();
        recorded().dialogs.clear();
    }
    // As its button runs it: a failure that escapes the handler ends it there.
    void choose_game(const QString& answer)
    {
        recorded().file_answers.push_back(answer);
        app::busy::to_the_end(app::exploregame);
    }
    void choose_output(const QString& answer)
    {
        recorded().folder_answers.push_back(answer);
        app::busy::to_the_end(app::exploreoutput);
    }
    bool apply_enabled() const { return app::state.applybutton->isEnabled(); }
};

TEST_F(Selection, MatchingBaseGameIsKeptAndApplyWaitsForTheOutputFolder)
{
    choose_patch(ds.patch);
    const QString game = app::to_text(ds.game_cia);
    choose_game(game);

    EXPECT_EQ(recorded().cues,
              (cues{"playsound:open", "queuemusic:explore1", "playsound:close", "queuemusic:main"}));
    ASSERT_EQ(recorded().dialogs.size(), 1u);
    const dialog_call& dialog = recorded().dialogs[0];
    EXPECT_EQ(dialog.kind, "open_file");
    EXPECT_EQ(dialog.folder, "/");
    EXPECT_EQ(dialog.title, kGameTitle);
    EXPECT_EQ(dialog.filters, kCiaFilters);
    EXPECT_EQ(dialog.cues_before, 2u);  // the jingle and its exploring track sound meanwhile
    EXPECT_EQ(app::state.gamepath.value, game);
    EXPECT_EQ(find_widget<QLineEdit>("gamepath")->text(), game);
    EXPECT_TRUE(open_popups().empty());
    EXPECT_FALSE(apply_enabled());

    recorded().cues.clear();
    choose_output(app::to_text(output));
    EXPECT_EQ(recorded().cues,
              (cues{"playsound:open", "queuemusic:explore3", "playsound:close", "queuemusic:main"}));
    ASSERT_EQ(recorded().dialogs.size(), 2u);
    EXPECT_EQ(recorded().dialogs[1].kind, "choose_folder");
    EXPECT_EQ(recorded().dialogs[1].folder, "/");
    EXPECT_EQ(recorded().dialogs[1].title, "Sélectionnez le dossier où se trouveront vos roms patchées");
    EXPECT_EQ(recorded().dialogs[1].cues_before, 2u);
    EXPECT_EQ(find_widget<QLineEdit>("applypath")->text(), app::to_text(output));
    EXPECT_TRUE(apply_enabled());
    EXPECT_FALSE(app::state.dlc_explore_button->isEnabled());
}

// Every way a base-game choice is refused ends alike: the two cues, one "hasherror" pop-up, an
// empty path, and "Appliquer" disabled although an earlier choice had enabled it.
TEST_F(Selection, RefusedBaseGameLosesTheEarlierChoice)
{
    const std::filesystem::path not_a_cia = inputs / "pas une rom.cia";
    write_bytes(not_a_cia, random_bytes(3000, 5));
    const std::filesystem::path dlc_as_game = ds.dlc_cia;  // a real CIA, of the wrong RomFS
    struct refusal {
        const char* name;
        QString answer;
        std::string expected_hash;  // empty: the fixture's own
    };
    const std::vector<refusal> refusals = {
        {"cancelled dialog", "", ""},
        {"missing file", app::to_text(inputs / "absent.cia"), ""},
        {"no CIA at all", app::to_text(not_a_cia), ""},
        {"another game's RomFS", app::to_text(dlc_as_game), ""},
        {"expected digest in capitals", app::to_text(ds.game_cia),
         QString::fromStdString(ds.settings.gameromfshash).toUpper().toStdString()},
    };

    choose_patch(ds.patch);
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        app::state.settings.gameromfshash = ds.settings.gameromfshash;
        choose_game(app::to_text(ds.game_cia));
        choose_output(app::to_text(output));
        ASSERT_TRUE(apply_enabled());
        for (QWidget* popup : open_popups())
            popup->close();
        flush_deletions();
        recorded().cues.clear();

        if (!r.expected_hash.empty())
            app::state.settings.gameromfshash = r.expected_hash;
        choose_game(r.answer);
        EXPECT_EQ(recorded().cues, (cues{"playsound:open", "queuemusic:explore1",
                                         "playsound:objection", "queuemusic:main"}));
        EXPECT_EQ(error_texts(), std::vector<QString>{"hasherror text"});
        EXPECT_TRUE(app::state.gamepath.value.isEmpty());
        EXPECT_TRUE(find_widget<QLineEdit>("gamepath")->text().isEmpty());
        EXPECT_FALSE(apply_enabled());
    }
}

TEST_F(Selection, AnyNameIsAcceptedAndEachChoiceIsCheckedAgain)
{
    const std::filesystem::path renamed = inputs / "copie sans extension";
    std::filesystem::copy_file(ds.game_cia, renamed);
    choose_patch(ds.patch);

    choose_game(app::to_text(renamed));
    choose_game(app::to_text(renamed));
    const cues once = {"playsound:open", "queuemusic:explore1", "playsound:close", "queuemusic:main"};
    cues twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(recorded().cues, twice);
    EXPECT_EQ(app::state.gamepath.value, app::to_text(renamed));

    // The check is made at each choice: the same file, changed meanwhile, is refused.
    write_bytes(renamed, random_bytes(9000, 8));
    choose_game(app::to_text(renamed));
    EXPECT_TRUE(app::state.gamepath.value.isEmpty());
    EXPECT_EQ(error_texts(), std::vector<QString>{"hasherror text"});
}

// The DLC row's button stays disabled, but its handler works when called.
TEST_F(Selection, DlcChoiceUsesItsOwnTrackTitleReaderAndDigest)
{
    choose_patch(ds.patch);
    ASSERT_FALSE(app::state.dlc_explore_button->isEnabled());

    recorded().file_answers.push_back(app::to_text(ds.dlc_cia));
    app::exploredlc();
    EXPECT_EQ(recorded().cues,
              (cues{"playsound:open", "queuemusic:explore2", "playsound:close", "queuemusic:main"}));
    ASSERT_EQ(recorded().dialogs.size(), 1u);
    EXPECT_EQ(recorded().dialogs[0].title, kDlcTitle);
    EXPECT_EQ(recorded().dialogs[0].filters, kCiaFilters);
    EXPECT_EQ(recorded().dialogs[0].folder, "/");
    EXPECT_EQ(app::state.dlcpath.value, app::to_text(ds.dlc_cia));
    EXPECT_TRUE(app::state.gamepath.value.isEmpty());

    // A DLC path with an output folder is enough for "Appliquer".
    choose_output(app::to_text(output));
    EXPECT_TRUE(apply_enabled());

    // The base game's CIA is the wrong RomFS for the DLC digest.
    recorded().cues.clear();
    recorded().file_answers.push_back(app::to_text(ds.game_cia));
    app::exploredlc();
    EXPECT_EQ(recorded().cues, (cues{"playsound:open", "queuemusic:explore2",
                                     "playsound:objection", "queuemusic:main"}));
    EXPECT_TRUE(app::state.dlcpath.value.isEmpty());
    EXPECT_EQ(error_texts(), std::vector<QString>{"hasherror text"});
    EXPECT_FALSE(apply_enabled());
}

TEST_F(Selection, CancelledOutputFolderRestartsTheThemeWithoutPopup)
{
    choose_patch(ds.patch);
    choose_game(app::to_text(ds.game_cia));
    choose_output(app::to_text(output));
    ASSERT_TRUE(apply_enabled());
    recorded().cues.clear();

    choose_output("");
    EXPECT_EQ(recorded().cues, (cues{"playsound:open", "queuemusic:explore3", "playmusic:main"}));
    EXPECT_TRUE(app::state.applypath.value.isEmpty());
    EXPECT_TRUE(find_widget<QLineEdit>("applypath")->text().isEmpty());
    EXPECT_FALSE(apply_enabled());
    EXPECT_TRUE(open_popups().empty());
}

// The folder handlers update "Appliquer" before their closing cue: a cue that cannot be loaded
// ends the handler after the button state is already right.
TEST_F(Selection, FolderChoiceUpdatesApplyBeforeItsClosingCue)
{
    choose_patch(ds.patch);
    choose_game(app::to_text(ds.game_cia));
    recorded().cues.clear();
    recorded().failing_cues = {"close"};
    choose_output(app::to_text(output));
    EXPECT_EQ(recorded().cues, (cues{"playsound:open", "queuemusic:explore3", "playsound:close"}));
    EXPECT_TRUE(apply_enabled());
}

// A failure that escapes a CIA handler ends it where it happens: here the "objection" cue of the
// digest mismatch cannot be loaded, and again in the handler's own failure branch.
TEST_F(Selection, FailureEscapingTheCiaHandlerEndsItThere)
{
    choose_patch(ds.patch);
    recorded().failing_cues = {"objection"};
    choose_game(app::to_text(ds.dlc_cia));
    EXPECT_EQ(recorded().cues, (cues{"playsound:open", "queuemusic:explore1",
                                     "playsound:objection", "playsound:objection"}));
    EXPECT_TRUE(app::state.gamepath.value.isEmpty());
    EXPECT_TRUE(open_popups().empty());
}

TEST_F(Selection, VerifyhashComparesTheLowercaseDigestExactly)
{
    const QString digest = QString::fromStdString(ds.settings.gameromfshash);
    EXPECT_TRUE(app::verifyhash(ds.game_romfs, digest));
    EXPECT_EQ(recorded().cues, (cues{"playsound:close", "queuemusic:main"}));
    EXPECT_TRUE(open_popups().empty());

    recorded().cues.clear();
    EXPECT_FALSE(app::verifyhash(ds.game_romfs, digest.toUpper()));
    EXPECT_EQ(recorded().cues, (cues{"playsound:objection", "queuemusic:main"}));
    EXPECT_EQ(error_texts(), std::vector<QString>{"hasherror text"});
}

TEST_F(Selection, SteamInstallationFolderIsTakenAsChosen)
{
    const steam_fixture steam = make_steam_fixture(scratch.path);
    choose_patch(steam.patch);
    ASSERT_EQ(app::state.VERSION, engine::patch_kind::steam);

    // Any folder will do, even one without the game's files.
    const std::filesystem::path empty = scratch.path / "vide";
    std::filesystem::create_directories(empty);
    recorded().folder_answers.push_back(app::to_text(empty));
    app::exploreSteamFolder();
    EXPECT_EQ(recorded().cues,
              (cues{"playsound:open", "queuemusic:explore1", "playsound:close", "queuemusic:main"}));
    ASSERT_EQ(recorded().dialogs.size(), 1u);
    EXPECT_EQ(recorded().dialogs[0].kind, "choose_folder");
    EXPECT_EQ(recorded().dialogs[0].folder, "/");
    EXPECT_EQ(recorded().dialogs[0].title, "Sélectionnez le dossier d'installation du jeu");
    EXPECT_EQ(app::state.gamepath.value, app::to_text(empty));
    EXPECT_EQ(find_widget<QLineEdit>("gamepath")->text(), app::to_text(empty));
    EXPECT_TRUE(apply_enabled());

    recorded().cues.clear();
    app::exploreSteamFolder();  // no answer left: cancelled
    EXPECT_EQ(recorded().cues, (cues{"playsound:open", "queuemusic:explore1", "playmusic:main"}));
    EXPECT_TRUE(app::state.gamepath.value.isEmpty());
    EXPECT_FALSE(apply_enabled());
    EXPECT_TRUE(open_popups().empty());
}

}  // namespace
