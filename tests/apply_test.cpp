// The apply action in both modes with real fixtures, the success and credits pop-ups, and the
// machinery that keeps the window alive but closed to input while long work runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include "app/busy.hpp"
#include "app/outcome_display.hpp"
#include "app/event_hook.hpp"
#include "app/outcome_display.hpp"
#include "app/paths.hpp"
#include "app/popups.hpp"
#include "app/progress_feed.hpp"
#include "app/selection.hpp"
#include "app/window.hpp"
#include "app/state.hpp"
#include "engine/files/fault_point.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/flow_fixtures.hpp"
#include "tests/support/install_tree.hpp"
#include "tests/support/patch_writer.hpp"

using namespace testing_support;
using cues = std::vector<std::string>;

namespace {

struct popup_view {
    QString title;
    QString text;
};

std::vector<popup_view> popups()
{
    std::vector<popup_view> seen;
    for (QWidget* popup : open_popups()) {
        QString text;
        for (const char* name : {"error_text", "confirm_text", "credits_text"})
            if (auto* label = popup->findChild<QLabel*>(name))
                text = label->text();
        seen.push_back({popup->windowTitle(), text});
    }
    return seen;
}

std::vector<QString> titles()
{
    std::vector<QString> seen;
    for (const popup_view& p : popups())
        seen.push_back(p.title);
    return seen;
}

QWidget* popup_named(const char* name)
{
    for (QWidget* popup : open_popups())
        if (popup->objectName() == name)
            return popup;
    return nullptr;
}

// Every regular file under `root`, by relative path, with its content.
std::map<std::string, buffer> tree_files(const std::filesystem::path& root)
{
    std::map<std::string, buffer> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), root).string()] = read_bytes(entry.path());
    return files;
}

// The colour at the centre of a window's icon.
QColor icon_colour(const QWidget* window)
{
    const QImage image = window->windowIcon().pixmap(32, 32).toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

void click(QPushButton* button)
{
    ASSERT_NE(button, nullptr);
    button->click();
}

class Apply : public ::testing::Test {
protected:
    scratch_dir scratch;
    std::filesystem::path resources = scratch.path / "resources";
    std::filesystem::path inputs = scratch.path / "entrées";
    std::filesystem::path output = scratch.path / "sortie é";
    ds_fixture ds;

    void SetUp() override
    {
        std::filesystem::create_directories(inputs);
        std::filesystem::create_directories(output);
        write_test_resources(resources);
        ds = make_ds_fixture(inputs);
        window_options options;
        options.settings = ds.settings;
        set_up_window(resources, options);
    }
    void TearDown() override { tear_down_window(); }

    void choose_patch(const std::filesystem::path& patch)
    {
        recorded().file_answers.push_back(app::to_text(patch));
        app::explorepatch();
        ASSERT_NE(app::state.VERSION, engine::patch_kind::none);
    }
    // 3DS mode with the base game (and the DLC when asked) and the output folder chosen.
    void choose_3ds_inputs(bool with_dlc)
    {
        choose_patch(ds.patch);
        recorded().file_answers.push_back(app::to_text(ds.game_cia));
        app::exploregame();
        if (with_dlc) {
            recorded().file_answers.push_back(app::to_text(ds.dlc_cia));
            app::exploredlc();
        }
        recorded().folder_answers.push_back(app::to_text(output));
        app::exploreoutput();
        ASSERT_TRUE(app::state.applybutton->isEnabled());
        ASSERT_TRUE(open_popups().empty());
        recorded().cues.clear();
    }
    void choose_steam_inputs(const steam_fixture& steam)
    {
        choose_patch(steam.patch);
        recorded().folder_answers.push_back(app::to_text(steam.install));
        app::exploreSteamFolder();
        ASSERT_TRUE(app::state.applybutton->isEnabled());
        recorded().cues.clear();
    }
    // Presses "Appliquer"; gives what the action wrote to standard output.
    std::string press_apply()
    {
        ::testing::internal::CaptureStdout();
        click(app::state.applybutton);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(Apply, BaseGameRebuiltThenSuccessThenCredits)
{
    choose_3ds_inputs(false);
    EXPECT_EQ(press_apply(), "3DS\n");
    EXPECT_EQ(recorded().cues, (cues{"halt", "playsound:prendca", "playmusic:applied"}));
    EXPECT_EQ(read_bytes(output / "jeu.cia"), ds.game_output);
    EXPECT_FALSE(std::filesystem::exists(output / "dlc.cia"));
    EXPECT_TRUE(app::state.applybutton->isEnabled());

    // The success pop-up, on an 800 x 600 screen.
    ASSERT_EQ(titles(), std::vector<QString>{"Patch réussi!"});
    QWidget* confirm = popup_named("confirm_popup");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->parentWidget(), app::state.window);
    EXPECT_FALSE(confirm->isModal());
    EXPECT_EQ(confirm->pos(), QPoint(200, 225));
    EXPECT_EQ(confirm->size(), QSize(400, 150));
    EXPECT_EQ(confirm->minimumSize(), QSize(400, 150));
    EXPECT_EQ(confirm->maximumSize(), QSize(400, 150));
    EXPECT_EQ(icon_colour(confirm), QColor(230, 190, 30));  // UI/happy.png
    auto* text = confirm->findChild<QLabel*>("confirm_text");
    ASSERT_NE(text, nullptr);
    // The catalogue's text, then the file made, broken after a separator if it is too long.
    EXPECT_EQ(text->text().remove('\n'), "patchconfirm textFichier créé : " + app::to_text(output / "jeu.cia"));
    EXPECT_EQ(text->pos(), QPoint(5, 5));
    EXPECT_EQ(text->width(), app::text_width(50));
    EXPECT_EQ(text->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    auto* ok = confirm->findChild<QPushButton*>("confirm_ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "Ok");
    EXPECT_EQ(ok->pos(), QPoint(315, 120));

    // Its "Ok" closes it and opens the credits, with no cue: "applied" goes on.
    click(ok);
    flush_deletions();
    EXPECT_EQ(titles(), std::vector<QString>{"Crédits"});
    EXPECT_EQ(recorded().cues, (cues{"halt", "playsound:prendca", "playmusic:applied"}));

    QWidget* credits = popup_named("credits_popup");
    ASSERT_NE(credits, nullptr);
    EXPECT_EQ(credits->parentWidget(), app::state.window);
    EXPECT_FALSE(credits->isModal());
    EXPECT_EQ(credits->pos(), QPoint(150, 27));  // 300 - 272.5 truncated toward zero
    EXPECT_EQ(credits->size(), QSize(500, 545));
    EXPECT_EQ(credits->maximumSize(), QSize(500, 545));
    EXPECT_EQ(icon_colour(credits), QColor(40, 90, 160));  // UI/icon.png
    auto* credits_text = credits->findChild<QLabel*>("credits_text");
    ASSERT_NE(credits_text, nullptr);
    EXPECT_EQ(credits_text->text(), "Crédits de test\nÉquipe Corvane\n");
    EXPECT_EQ(credits_text->pos(), QPoint(20, 5));
    EXPECT_EQ(credits_text->size(), credits_text->sizeHint());
    EXPECT_EQ(credits_text->alignment(), Qt::AlignCenter);
    EXPECT_EQ(credits_text->palette().color(QPalette::WindowText), QColor(0, 0, 0x99));
    auto* credits_ok = credits->findChild<QPushButton*>("credits_ok");
    ASSERT_NE(credits_ok, nullptr);
    EXPECT_EQ(credits_ok->text(), "Ok");
    EXPECT_EQ(credits_ok->pos(), QPoint(200, 515));

    click(credits_ok);
    flush_deletions();
    EXPECT_TRUE(open_popups().empty());
    EXPECT_EQ(recorded().cues.back(), "playmusic:main");

    // Pressed again, the action writes the output again.
    write_bytes(output / "jeu.cia", {1, 2, 3});
    recorded().cues.clear();
    EXPECT_EQ(press_apply(), "3DS\n");
    EXPECT_EQ(read_bytes(output / "jeu.cia"), ds.game_output);
    EXPECT_EQ(recorded().cues, (cues{"halt", "playsound:prendca", "playmusic:applied"}));
}

TEST_F(Apply, BaseGameAndDlcBothRebuilt)
{
    choose_3ds_inputs(true);
    EXPECT_EQ(press_apply(), "3DS\n");
    EXPECT_EQ(recorded().cues, (cues{"halt", "playsound:prendca", "playmusic:applied"}));
    EXPECT_EQ(read_bytes(output / "jeu.cia"), ds.game_output);
    EXPECT_EQ(read_bytes(output / "dlc.cia"), ds.dlc_output);
    EXPECT_EQ(titles(), std::vector<QString>{"Patch réussi!"});
}

// A failed DLC step stops the action before its kind line; a failed base-game step is followed by
// the DLC step and the kind line. Each failed step has its own error pop-up, and no success
// follows any failure.
TEST_F(Apply, FailedStepsIn3dsMode)
{
    struct outcome {
        const char* name;
        bool game_fails;
        bool dlc_fails;
        std::string out;
        cues cues_after;
        std::vector<popup_view> popups;
    };
    const cues start = {"halt", "playsound:prendca"};
    const std::vector<outcome> outcomes = {
        {"base game fails", true, false, "3DS\n",
         {"playsound:objection", "queuemusic:main"},
         {{"Erreur", "unknowngamepatcherror text"}}},
        {"DLC fails", false, true, "",
         {"playsound:objection", "queuemusic:main"},
         {{"Erreur", "unknowndlcpatcherror text"}}},
        {"both fail", true, true, "",
         {"playsound:objection", "queuemusic:main", "playsound:objection", "queuemusic:main"},
         {{"Erreur", "unknowngamepatcherror text"}, {"Erreur", "unknowndlcpatcherror text"}}},
    };
    choose_3ds_inputs(true);
    const buffer game_cia = read_bytes(ds.game_cia);
    const buffer dlc_cia = read_bytes(ds.dlc_cia);
    for (const outcome& o : outcomes) {
        SCOPED_TRACE(o.name);
        // Both files as they were, chosen and checked again.
        write_bytes(ds.game_cia, game_cia);
        write_bytes(ds.dlc_cia, dlc_cia);
        recorded().file_answers.push_back(app::to_text(ds.game_cia));
        app::exploregame();
        recorded().file_answers.push_back(app::to_text(ds.dlc_cia));
        app::exploredlc();
        for (QWidget* popup : open_popups())
            popup->close();
        flush_deletions();
        std::filesystem::remove(output / "jeu.cia");
        std::filesystem::remove(output / "dlc.cia");
        // The files change after they were checked: the step refuses them.
        if (o.game_fails)
            write_bytes(ds.game_cia, random_bytes(100, 1));
        if (o.dlc_fails)
            write_bytes(ds.dlc_cia, random_bytes(100, 2));
        recorded().cues.clear();

        EXPECT_EQ(press_apply(), o.out);
        cues expected = start;
        expected.insert(expected.end(), o.cues_after.begin(), o.cues_after.end());
        EXPECT_EQ(recorded().cues, expected);
        const std::vector<popup_view> seen = popups();
        ASSERT_EQ(seen.size(), o.popups.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].title, o.popups[i].title);
            EXPECT_EQ(seen[i].text, o.popups[i].text) << seen[i].text.toStdString();
        }
        EXPECT_EQ(std::filesystem::exists(output / "jeu.cia"), !o.game_fails);
        EXPECT_EQ(std::filesystem::exists(output / "dlc.cia"), !o.dlc_fails);
        EXPECT_TRUE(app::state.applybutton->isEnabled());
    }
}

// Whatever makes the base-game step fail, the report has the same shape: its error pop-up after
// the kind line's step, no success, and nothing left under the output file's name. Its text is the
// advice for the cause, naming the file that cannot be read, or the step's own text.
TEST_F(Apply, EveryBaseGameFailureEndsInItsOwnError)
{
    struct cause {
        const char* name;
        std::function<void()> make;
        QString text;
    };
    const buffer patch = read_bytes(ds.patch);
    const std::vector<cause> causes = {
        {"patch file gone", [&] { std::filesystem::remove(ds.patch); },
         "unreadablefileerror text\n" + app::to_text(ds.patch)},
        {"payload under another key", [&] { app::state.settings.patch_key[0] ^= 0xff; }, "patchreleaseerror text"},
        {"delta the applier rejects",
         [&] {
             write_bytes(ds.patch, make_3ds_patch(ds_section{{1, 2}, bytes_of("pas un delta"), {3}},
                                                  ds_section{}, kTestKey, kTestIv));
         },
         "patchdamagederror text"},
        // The file opened when it was checked is the one patched: gone since, it is refused as changed.
        {"CIA gone", [&] { std::filesystem::remove(ds.game_cia); }, "unknowngamepatcherror text"},
        {"output folder gone", [&] { std::filesystem::remove_all(output); }, "unknowngamepatcherror text"},
    };
    choose_3ds_inputs(false);
    const buffer game_cia = read_bytes(ds.game_cia);
    for (const cause& c : causes) {
        SCOPED_TRACE(c.name);
        for (QWidget* popup : open_popups())
            popup->close();
        flush_deletions();
        write_bytes(ds.patch, patch);
        write_bytes(ds.game_cia, game_cia);
        std::filesystem::create_directories(output);
        app::state.settings = ds.settings;
        c.make();
        recorded().cues.clear();

        EXPECT_EQ(press_apply(), "3DS\n");
        EXPECT_EQ(recorded().cues, (cues{"halt", "playsound:prendca", "playsound:objection",
                                         "queuemusic:main"}));
        const std::vector<popup_view> seen = popups();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Erreur");
        EXPECT_EQ(QString(seen[0].text).remove('\n'), QString(c.text).remove('\n')) << seen[0].text.toStdString();
        EXPECT_FALSE(std::filesystem::exists(output / "jeu.cia"));
    }
}

// The right files but release settings with another key: every step that runs fails on the
// payload, each with its own pop-up; the success never comes.
TEST_F(Apply, WrongKeyFailsEachStepWithoutSuccess)
{
    struct outcome {
        const char* name;
        bool with_dlc;
        std::string out;
        cues cues_after;
        std::vector<popup_view> popups;
    };
    const std::vector<outcome> outcomes = {
        {"base game only", false, "3DS\n",
         {"playsound:objection", "queuemusic:main"},
         {{"Erreur", "patchreleaseerror text"}}},
        {"base game and DLC", true, "",
         {"playsound:objection", "queuemusic:main", "playsound:objection", "queuemusic:main"},
         {{"Erreur", "patchreleaseerror text"}, {"Erreur", "patchreleaseerror text"}}},
    };
    for (const outcome& o : outcomes) {
        SCOPED_TRACE(o.name);
        set_up_window(resources, {QSize(800, 600), ds.settings});
        choose_3ds_inputs(o.with_dlc);
        app::state.settings.patch_key[3] ^= 0x40;

        EXPECT_EQ(press_apply(), o.out);
        cues expected = {"halt", "playsound:prendca"};
        expected.insert(expected.end(), o.cues_after.begin(), o.cues_after.end());
        EXPECT_EQ(recorded().cues, expected);
        const std::vector<popup_view> seen = popups();
        ASSERT_EQ(seen.size(), o.popups.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].title, o.popups[i].title);
            EXPECT_EQ(seen[i].text, o.popups[i].text);
        }
        EXPECT_TRUE(std::filesystem::is_empty(output));
    }
}

TEST_F(Apply, SteamStepFailuresEndAfterTheKindLine)
{
    struct cause {
        const char* name;
        std::function<void(const steam_fixture&)> make;
        std::function<QString(const steam_fixture&)> text;
    };
    const auto own_text = [](const steam_fixture&) { return QString("unknowngamepatcherror text"); };
    const std::vector<cause> causes = {
        {"a file in the way of the output folder",
         [](const steam_fixture& f) { write_bytes(f.output, bytes_of("occupé")); }, own_text},
        {"a delta the applier rejects",
         [](const steam_fixture& f) {
             const buffer original = read_bytes(f.install / "nativeDX11x64" / "ui.pak");
             write_bytes(f.patch, make_steam_patch({steam_file{"ui.pak", original, {1, 2, 3}}}));
         },
         [](const steam_fixture&) { return QString("patchdamagederror text"); }},
        {"a name leading out of the installation",
         [](const steam_fixture& f) {
             write_bytes(f.patch, make_steam_patch({steam_file{"../lisez-moi.txt", {}, {}}}));
         },
         own_text},
        {"the patch file gone", [](const steam_fixture& f) { std::filesystem::remove(f.patch); },
         [](const steam_fixture& f) { return "unreadablefileerror text\n" + app::to_text(f.patch); }},
    };
    for (const cause& c : causes) {
        SCOPED_TRACE(c.name);
        scratch_dir place;
        const steam_fixture steam = make_steam_fixture(place.path);
        set_up_window(resources, {QSize(800, 600), ds.settings});
        choose_steam_inputs(steam);
        c.make(steam);

        EXPECT_EQ(press_apply(), "steam\n");
        EXPECT_EQ(recorded().cues,
                  (cues{"halt", "playsound:prendca", "playsound:objection", "queuemusic:main"}));
        const std::vector<popup_view> seen = popups();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Erreur");
        EXPECT_EQ(QString(seen[0].text).remove('\n'), c.text(steam).remove('\n'));
        EXPECT_EQ(app::state.applypath.value, app::to_text(steam.output));
        tear_down_window();
    }
}

TEST_F(Apply, SteamInstallationPatchedIntoItsCopy)
{
    const steam_fixture steam = make_steam_fixture(scratch.path);
    choose_steam_inputs(steam);
    EXPECT_EQ(press_apply(), "steam\n");
    EXPECT_EQ(recorded().cues, (cues{"halt", "playsound:prendca", "playmusic:applied"}));
    EXPECT_EQ(tree_files(steam.output), steam.expected);
    EXPECT_EQ(app::state.applypath.value, app::to_text(steam.output));
    EXPECT_TRUE(find_widget<QLabel>("avancement")->text().isEmpty());
    const std::vector<popup_view> seen = popups();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Patch réussi!");
    EXPECT_EQ(QString(seen[0].text).remove('\n'), "patchconfirmsteam textDossier créé : " + app::to_text(steam.output));

    // Pressed again: the copy exists, and the message names it on its own line.
    for (QWidget* popup : open_popups())
        popup->close();
    flush_deletions();
    recorded().cues.clear();
    EXPECT_EQ(press_apply(), "steam\n");
    EXPECT_EQ(recorded().cues,
              (cues{"halt", "playsound:prendca", "playsound:objection", "queuemusic:main"}));
    const std::vector<popup_view> again = popups();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].title, "Erreur");
    EXPECT_EQ(again[0].text,
              "Le dossier\n" + app::to_text(steam.output) + "\nsteamfolderexisterror text");
    EXPECT_EQ(tree_files(steam.output), steam.expected);
}

TEST_F(Apply, SteamOutcomesOtherThanFullSuccess)
{
    struct outcome {
        const char* name;
        int mismatched;
        bool empty_patch;
        bool missing_file;
        std::vector<popup_view> popups;
        cues cues_after;
    };
    const std::vector<outcome> outcomes = {
        {"some files left unpatched", 2, false, false,
         {{"Erreur", "Seuls 1/3 steampatchwarning text\nsteampartialnote text"}},
         {"playsound:objection", "queuemusic:main"}},
        {"no file listed", 0, true, false,
         {{"Patch réussi!", "patchconfirmsteam text"}},
         {"playmusic:applied"}},
        {"a listed file missing", 0, false, true,
         {{"Erreur", "unreadablefileerror text"}},
         {"playsound:objection", "queuemusic:main"}},
        {"a folder where no listed file matches", 3, false, false,
         {{"Erreur", "steamwronggame text"}},
         {"playsound:objection", "queuemusic:main"}},
    };
    for (const outcome& o : outcomes) {
        SCOPED_TRACE(o.name);
        scratch_dir place;
        steam_fixture steam = make_steam_fixture(place.path, o.mismatched);
        if (o.empty_patch)
            write_bytes(steam.patch, make_steam_patch(std::vector<steam_file>{}));
        if (o.missing_file)
            std::filesystem::remove(steam.install / "nativeDX11x64" / "ui.pak");
        set_up_window(resources, {QSize(800, 600), ds.settings});
        choose_steam_inputs(steam);

        EXPECT_EQ(press_apply(), "steam\n");
        cues expected = {"halt", "playsound:prendca"};
        expected.insert(expected.end(), o.cues_after.begin(), o.cues_after.end());
        EXPECT_EQ(recorded().cues, expected);
        const std::vector<popup_view> seen = popups();
        ASSERT_EQ(seen.size(), o.popups.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].title, o.popups[i].title);
            // A success names the copy on a line of its own, which a long path may break.
            QString want = o.popups[i].text;
            if (seen[i].title == "Patch réussi!")
                want += "\nDossier créé : " + app::to_text(steam.output);
            if (o.missing_file)  // the file that cannot be read is named
                want += "\n" + app::to_text(steam.install / "nativeDX11x64" / "ui.pak");
            EXPECT_EQ(QString(seen[i].text).remove('\n'), want.remove('\n'));
        }
        // The output folder is named even when the step fails.
        EXPECT_EQ(app::state.applypath.value, app::to_text(steam.output));
        if (o.missing_file || o.mismatched == 3) {
            // Found while the listed files are checked, before anything is copied; the last
            // progress text names that stage.
            EXPECT_EQ(find_widget<QLabel>("avancement")->text(), "Extraction des données du patch...");
            EXPECT_FALSE(std::filesystem::exists(steam.output));
        } else if (!o.empty_patch) {
            EXPECT_EQ(tree_files(steam.output), steam.expected);
        }
        tear_down_window();
    }
}

TEST_F(Apply, CreditsButtonOpensOnePopupPerPressWithItsTrack)
{
    click(app::state.credits_button);
    click(app::state.credits_button);
    EXPECT_EQ(recorded().cues, (cues{"playmusic:credits", "playmusic:credits"}));
    const std::vector<QWidget*> open = open_popups();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0]->pos(), open[1]->pos());

    click(open[0]->findChild<QPushButton*>("credits_ok"));
    flush_deletions();
    EXPECT_EQ(open_popups().size(), 1u);
    EXPECT_EQ(recorded().cues.back(), "playmusic:main");
}

// The window manager's close control only destroys a pop-up: no credits, no cue.
TEST_F(Apply, ClosingAPopupThroughItsFrameRunsNoAction)
{
    app::confirm("fermé par le cadre");
    app::credits();
    ASSERT_EQ(titles(), (std::vector<QString>{"Patch réussi!", "Crédits"}));
    for (QWidget* popup : open_popups())
        popup->windowHandle()->close();  // what the frame's close control asks for
    flush_deletions();
    EXPECT_TRUE(open_popups().empty());
    EXPECT_TRUE(recorded().cues.empty());
}

TEST_F(Apply, CreditsTextIsReadAnewWithEveryKindOfLineBreak)
{
    const std::filesystem::path file = resources / "UI" / "credits.txt";
    write_bytes(file, bytes_of("Idée\r\nDessins\rMusique\nFin"));
    app::credits();
    write_bytes(file, bytes_of("Deuxième version"));
    app::credits();
    const std::vector<popup_view> seen = popups();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "Idée\nDessins\nMusique\nFin");
    EXPECT_EQ(seen[1].text, "Deuxième version");
}

// A pop-up that cannot be built ends the handler that opened it: the steps after it do not run,
// and no half-built window is left behind.
TEST_F(Apply, PopupThatCannotBeBuiltEndsItsHandler)
{
    const std::filesystem::path credits_file = resources / "UI" / "credits.txt";
    const buffer good_credits = read_bytes(credits_file);
    struct breakage {
        const char* name;
        std::filesystem::path file;
        buffer content;  // empty: the file is removed
    };
    const std::vector<breakage> breakages = {
        {"credits not UTF-8", credits_file, {'C', 'r', 0xe9, 'd', 'i', 't', 's'}},
        {"credits cut inside a character", credits_file, {'C', 'r', 0xc3}},
        {"credits missing", credits_file, {}},
        {"credits icon missing", resources / "UI" / "icon.png", {}},
    };
    for (const breakage& b : breakages) {
        SCOPED_TRACE(b.name);
        const buffer kept = read_bytes(b.file);
        if (b.content.empty())
            std::filesystem::remove(b.file);
        else
            write_bytes(b.file, b.content);
        recorded().cues.clear();
        click(app::state.credits_button);
        EXPECT_TRUE(recorded().cues.empty());  // "credits" is never started
        flush_deletions();
        EXPECT_TRUE(app::state.window->findChildren<QWidget*>("credits_popup").empty());
        write_bytes(b.file, kept);
    }
    write_bytes(credits_file, good_credits);

    // Without its icon the success pop-up fails after the kind line and the "applied" track.
    std::filesystem::remove(resources / "UI" / "happy.png");
    choose_3ds_inputs(false);
    EXPECT_EQ(press_apply(), "3DS\n");
    EXPECT_EQ(recorded().cues, (cues{"halt", "playsound:prendca", "playmusic:applied"}));
    EXPECT_TRUE(open_popups().empty());
    EXPECT_EQ(read_bytes(output / "jeu.cia"), ds.game_output);
}

// While work runs: the window is repainted and shows a busy cursor, the progress label follows
// each text, user input is dropped, and a close request waits for the end of the work.
TEST_F(Apply, LongWorkKeepsTheWindowAliveButClosedToInput)
{
    const steam_fixture steam = make_steam_fixture(scratch.path);
    choose_steam_inputs(steam);
    QApplication::setQuitOnLastWindowClosed(false);
    QLabel* progress = find_widget<QLabel>("avancement");
    ASSERT_NE(progress, nullptr);
    QPushButton* credits = app::state.credits_button;
    const QPoint centre = credits->rect().center();
    const QPoint global = credits->mapToGlobal(centre);
    const auto press_credits = [&] {
        QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(credits, &press);
        QApplication::sendEvent(credits, &release);
        credits->setFocus();
        QKeyEvent key_down(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
        QKeyEvent key_up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
        QApplication::sendEvent(credits, &key_down);
        QApplication::sendEvent(credits, &key_up);
    };

    // The same events do press the button when nothing runs.
    press_credits();
    ASSERT_EQ(recorded().cues, (cues{"playmusic:credits", "playmusic:credits"}));
    for (QWidget* popup : open_popups())
        popup->close();
    flush_deletions();
    recorded().cues.clear();

    struct seen_during_work {
        QString label_text;
        bool painted = false;
        bool wait_cursor = false;
        bool closed = true;
        std::size_t cues = 99;
    } seen;
    // A paint of the label showing the first progress text, which only the event loop delivers.
    std::promise<void> painted;
    bool painted_once = false;
    app::event_hook paint_watch(progress, [&](QObject*, QEvent* event) {
        if (event->type() == QEvent::Paint && !painted_once &&
            progress->text() == "Copie des fichiers...") {
            painted_once = true;
            painted.set_value();
        }
        return false;
    });

    std::promise<void> looked;
    const int result = app::busy::run([&] {
        app::busy::post([] { app::settext(app::state.avancement, "Copie des fichiers..."); });
        // Bounded only so that a window that is never repainted fails the test instead of hanging it.
        seen.painted = painted.get_future().wait_for(std::chrono::seconds(30)) ==
                       std::future_status::ready;
        app::busy::post([&] {
            seen.label_text = progress->text();
            const QCursor* cursor = QApplication::overrideCursor();
            seen.wait_cursor = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
            press_credits();
            app::state.window->windowHandle()->close();
            seen.closed = !app::state.window->isVisible();
            seen.cues = recorded().cues.size();
            looked.set_value();
        });
        // The work goes on only once the window has been looked at, so all of the above happened
        // while it was still running.
        looked.get_future().wait();
        return 42;
    });

    EXPECT_EQ(result, 42);
    EXPECT_EQ(seen.label_text, "Copie des fichiers...");
    EXPECT_TRUE(seen.painted);
    EXPECT_TRUE(seen.wait_cursor);
    EXPECT_EQ(seen.cues, 0u);
    EXPECT_FALSE(seen.closed);
    EXPECT_TRUE(recorded().cues.empty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(open_popups().empty());
    // The held-back close took effect when the work ended.
    EXPECT_FALSE(app::state.window->isVisible());
    QApplication::setQuitOnLastWindowClosed(true);
}

// A close asked for during the work of a handler waits for the whole handler, so that its
// report is made before the program ends.
TEST_F(Apply, CloseRequestWaitsForTheEndOfTheHandler)
{
    QApplication::setQuitOnLastWindowClosed(false);
    bool visible_after_work = false;
    app::busy::to_the_end([&] {
        app::busy::run([] {
            std::promise<void> asked;
            app::busy::post([&] {
                app::state.window->windowHandle()->close();
                asked.set_value();
            });
            asked.get_future().wait();
        });
        visible_after_work = app::state.window->isVisible();
        app::confirm("rapport");
    });
    EXPECT_TRUE(visible_after_work);
    EXPECT_FALSE(app::state.window->isVisible());
    QApplication::setQuitOnLastWindowClosed(true);
}

// Once the application is told to quit, event loops no longer run; the work is still waited
// for, and its posted texts still arrive.
TEST_F(Apply, QuitDuringTheWorkStillWaitsForIt)
{
    std::promise<void> quit_asked;
    std::promise<void> text_shown;
    const bool shown_during_work = app::busy::run([&] {
        app::busy::post([&] {
            QCoreApplication::exit(0);
            quit_asked.set_value();
        });
        quit_asked.get_future().wait();
        app::busy::post([&] {
            app::settext(app::state.avancement, "Patch de ui.pak...");
            text_shown.set_value();
        });
        // Bounded so that a window left unserved fails the test instead of hanging it.
        return text_shown.get_future().wait_for(std::chrono::seconds(10)) ==
               std::future_status::ready;
    });
    EXPECT_TRUE(shown_during_work);
    EXPECT_EQ(app::state.avancement.value, "Patch de ui.pak...");
    EXPECT_FALSE(app::busy::running());
    // A run of the application's own loop clears the quit for the tests that follow.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

TEST_F(Apply, WorkFailureIsRaisedInTheHandlersThread)
{
    std::thread::id worker;
    try {
        app::busy::run([&] {
            worker = std::this_thread::get_id();
            throw std::runtime_error("copie impossible");
        });
        ADD_FAILURE() << "nothing was raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "copie impossible");
    }
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(app::busy::running());
}

// The progress label's words for each stage of the engine's work: the copy, the patch, each file,
// the removal of what an interrupted run left; the 3DS stages leave the label as it is.
TEST(AvancementText, EachStageInTheWindowsWords)
{
    const auto event = [](engine::progress_stage stage, std::string name = {}) {
        engine::progress e;
        e.stage = stage;
        e.name = std::move(name);
        return e;
    };
    const struct {
        engine::progress event;
        std::optional<QString> text;
    } cases[] = {
        {event(engine::progress_stage::copying, "/steam/Veldr"), QString("Copie des fichiers...")},
        {event(engine::progress_stage::reading_patch, "/p.qzpatch"), QString("Extraction des données du patch...")},
        {event(engine::progress_stage::patching_file, "texte/é.bin"), QString("Patch de texte/é.bin...")},
        {event(engine::progress_stage::cleaning, "/steam/.VELDRFRPATCH.9-f.part"),
         QString("Nettoyage d'une copie interrompue...")},
        {event(engine::progress_stage::left_behind, "/steam/.VELDRFRPATCH.9-f.part"),
         QString("Une copie interrompue n'a pas pu être supprimée.")},
        {event(engine::progress_stage::done), QString()},
        {event(engine::progress_stage::digest, "/j/jeu.cia"), std::nullopt},
        {event(engine::progress_stage::rebuild_game, "/j/jeu.cia"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.event.stage));
        EXPECT_EQ(app::avancement_text(c.event), c.text);
    }
}

}  // namespace

// The bytes made within a stage leave the progress label as the stage's start set it.
TEST(AvancementText, BytesWithinAStageLeaveTheLabelAsItIs)
{
    engine::progress start;
    start.stage = engine::progress_stage::patching_file;
    start.name = "data/a.arc";
    start.bytes_total = 50u << 20;
    ASSERT_TRUE(app::avancement_text(start).has_value());
    EXPECT_EQ(*app::avancement_text(start), QString("Patch de data/a.arc..."));
    for (const engine::progress_stage stage :
         {engine::progress_stage::patching_file, engine::progress_stage::digest,
          engine::progress_stage::rebuild_game, engine::progress_stage::rebuild_dlc}) {
        engine::progress bytes = start;
        bytes.stage = stage;
        bytes.bytes_done = 8u << 20;
        EXPECT_FALSE(app::avancement_text(bytes).has_value());
    }
}

namespace {

// What the window showed while a Steam apply ran, looked at once its copy was made.
struct seen_while_working {
    bool bar_shown = false;
    QString bar_text;
    bool apply_enabled = true;
    bool credits_enabled = true;
};
seen_while_working seen_working;
bool close_while_working = false;

// Runs on the work's thread when the copy is made: waits until the window shows the bar with its
// text (its first redraw comes a tenth of a second after the work starts, and the bar may show a
// moment before its text), looks at the window, and asks it to close when the test says so,
// waiting until the work is told to stop.
void look_at_the_window(const char* step)
{
    if (std::string(step) != "steam-copied")
        return;
    const auto drawn = [] { return seen_working.bar_shown && seen_working.bar_text.contains(" Mio"); };
    for (int i = 0; i < 200 && !drawn(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::promise<void> looked;
        app::busy::post([&] {
            seen_working.bar_shown = app::state.progress_bar->isVisible();
            seen_working.bar_text = app::state.progress_bar->format();
            seen_working.apply_enabled = app::state.applybutton->isEnabled();
            seen_working.credits_enabled = app::state.credits_button->isEnabled();
            looked.set_value();
        });
        looked.get_future().wait();
    }
    if (!close_while_working)
        return;
    std::promise<void> asked;
    app::busy::post([&] {
        app::state.window->windowHandle()->close();
        asked.set_value();
    });
    asked.get_future().wait();
}

}  // namespace

// While the work runs the bar shows its progress and the buttons look disabled; after it the bar
// is gone and the buttons look as they did.
TEST_F(Apply, WorkShowsItsBarAndDisabledButtons)
{
    const steam_fixture steam = make_steam_fixture(scratch.path);
    choose_steam_inputs(steam);
    ASSERT_NE(app::state.progress_bar, nullptr);
    EXPECT_FALSE(app::state.progress_bar->isVisible());
    // Between the logo and the patch row: no other widget lies under it.
    const QRect bar = app::state.progress_bar->geometry();
    for (QWidget* other : app::state.window->findChildren<QWidget*>()) {
        if (other != app::state.progress_bar && other->parentWidget() == app::state.window && other->isVisible()) {
            EXPECT_FALSE(other->geometry().intersects(bar)) << other->objectName().toStdString();
        }
    }
    seen_working = {};
    close_while_working = false;
    engine::set_fault_hook(look_at_the_window);
    EXPECT_EQ(press_apply(), "steam\n");
    engine::set_fault_hook(nullptr);
    EXPECT_TRUE(seen_working.bar_shown);
    EXPECT_TRUE(seen_working.bar_text.contains(" % — ")) << seen_working.bar_text.toStdString();
    EXPECT_TRUE(seen_working.bar_text.contains(" Mio")) << seen_working.bar_text.toStdString();
    EXPECT_FALSE(seen_working.apply_enabled);
    EXPECT_FALSE(seen_working.credits_enabled);
    EXPECT_FALSE(app::state.progress_bar->isVisible());
    EXPECT_TRUE(app::state.applybutton->isEnabled());
    EXPECT_TRUE(app::state.credits_button->isEnabled());
    EXPECT_FALSE(app::state.patch_explore_button->isEnabled());  // disabled by its own rule, and stays so
    EXPECT_EQ(tree_files(steam.output), steam.expected);
}

// A close of the main window while an apply runs stops the work at its next step: the copy made so
// far goes, nothing is reported, and the window then closes.
TEST_F(Apply, CloseDuringTheWorkStopsItAndLeavesNothing)
{
    const steam_fixture steam = make_steam_fixture(scratch.path);
    choose_steam_inputs(steam);
    QApplication::setQuitOnLastWindowClosed(false);
    seen_working = {};
    close_while_working = true;
    engine::set_fault_hook(look_at_the_window);
    recorded().cues.clear();
    EXPECT_EQ(press_apply(), "");
    engine::set_fault_hook(nullptr);
    EXPECT_EQ(recorded().cues, (cues{"halt", "playsound:prendca"}));
    EXPECT_TRUE(open_popups().empty());
    EXPECT_FALSE(std::filesystem::exists(steam.output));
    EXPECT_TRUE(hidden_copies(steam.output.parent_path()).empty());
    EXPECT_FALSE(app::state.window->isVisible());
    EXPECT_FALSE(app::busy::stop_requested());
    QApplication::setQuitOnLastWindowClosed(true);
}

// The bar's text: the percentage, MiB done of the total, and the time left once the speed is known.
TEST(ProgressText, PercentMibAndTimeLeft)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    constexpr std::uint64_t kMiB = 1 << 20;
    struct one_case {
        std::uint64_t done, total;
        std::chrono::steady_clock::duration elapsed;
        QString text;
    };
    const std::vector<one_case> cases = {
        {0, 512 * kMiB, seconds(0), "0 % — 0 / 512 Mio"},
        {256 * kMiB, 512 * kMiB, seconds(10), "50 % — 256 / 512 Mio — 10 s restantes"},
        {5 * kMiB, 8 * kMiB, milliseconds(500), "62 % — 5.0 / 8.0 Mio"},
        {1 * kMiB, 100 * kMiB, seconds(40), "1 % — 1 / 100 Mio — 1 h 06 min restantes"},
        {30 * kMiB, 90 * kMiB, seconds(45), "33 % — 30 / 90 Mio — 1 min 30 s restantes"},
        {90 * kMiB, 90 * kMiB, seconds(45), "100 % — 90 / 90 Mio"},
        {3, 0, seconds(1), ""},
    };
    for (const one_case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(app::progress_text(c.done, c.total, c.elapsed), c.text);
    }
}
