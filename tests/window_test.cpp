// The main window, the patch row, the two modes, the enabling rule, the error pop-up and the
// link icons, driven through the recording seams (offscreen, no event loop).
#include <gtest/gtest.h>

#include <optional>
#include <system_error>
#include <tuple>

#include <QFileDialog>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/popups.hpp"
#include "app/real_seams.hpp"
#include "app/selection.hpp"
#include "app/window.hpp"
#include "app/state.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"

using namespace testing_support;
using app::state;
using engine::patch_kind;

namespace {

// Each test gets its own pair of scratch folders and a freshly built window. The destructor body
// runs before the members are destroyed, so the window is torn down while both folder objects
// still exist.
struct WindowTest : ::testing::Test {
    scratch_dir resources;
    scratch_dir files;
    WindowTest()
    {
        // The resource files have to be written first: set_up_window loads the images from this
        // folder and throws when one is missing.
        write_test_resources(resources.path);
        set_up_window(resources.path);
    }
    ~WindowTest() override { tear_down_window(); }

    // A file under a folder with accents, as users' download folders have.
    QString write_file(const char* name, const buffer& content)
    {
        const std::filesystem::path dir = files.path / "Téléchargements";
        // An existing folder is no error here, so a test may call write_file several times.
        std::filesystem::create_directories(dir);
        write_bytes(dir / name, content);
        // The path comes back as the text a file dialog would answer, ready to be queued in
        // file_answers.
        return app::to_text(dir / name);
    }

    // Gives the message of an error pop-up. A pop-up without its label yields a placeholder, so
    // the comparison fails with readable text instead of a null pointer being followed.
    QString popup_text(QWidget* popup)
    {
        auto* label = popup->findChild<QLabel*>("error_text");
        return label ? label->text() : QString("<no label>");
    }
};

// The complete cue sequence of a refused or cancelled patch choice. The first two entries sound
// before the dialog opens, the last two after it has answered.
const std::vector<std::string> kOpenThenObjection = {"playsound:open", "queuemusic:explore0",
                                                     "playsound:objection", "queuemusic:main"};
// The same sequence for an accepted patch: only the third cue differs.
const std::vector<std::string> kOpenThenClose = {"playsound:open", "queuemusic:explore0",
                                                 "playsound:close", "queuemusic:main"};

// Sends one mouse event straight to the widget. sendEvent delivers it before returning and does
// not take ownership, so the event can live on the stack and a caller can check the effects at
// once. A full click on a push button needs two calls, a press and a release.
void press(QWidget* widget, Qt::MouseButton button, QEvent::Type type = QEvent::MouseButtonPress)
{
    const QPointF at(4, 4);
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

}  // namespace

// The position is half of the space left over, and a half pixel is dropped toward zero rather than
// rounded down. On a 300x300 screen a 400x545 window gives -100 / 2 = -50 and -245 / 2 = -122.5,
// hence -122 and not -123. With a width of 399 the x is -0.5, hence 0.
TEST(Centred, FractionsTruncatedTowardZero)
{
    struct row {
        QSize screen;
        int width, height;
        QPoint expected;
    };
    // The rows cover even and odd leftovers, and screens smaller than the window, where the
    // position goes negative instead of being held at 0.
    const row rows[] = {
        {{800, 600}, 400, 545, {200, 27}},   {{800, 600}, 400, 150, {200, 225}},
        {{999, 601}, 400, 545, {299, 28}},   {{999, 601}, 400, 150, {299, 225}},
        {{300, 300}, 400, 545, {-50, -122}}, {{399, 600}, 400, 545, {0, 27}},
        {{800, 400}, 400, 545, {200, -72}},  {{1920, 1080}, 500, 545, {710, 267}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.screen.width() << "x" << r.screen.height() << " "
                                        << r.width << "x" << r.height);
        EXPECT_EQ(app::centred(r.screen, r.width, r.height), r.expected);
    }
}

TEST(Paths, TextsAndPathsAreUtf8)
{
    const QString text = QString::fromUtf8("/home/léa/Téléchargements/jeu ✓.cia");
    const std::filesystem::path path = app::to_path(text);
    // The literal is cut after some escapes because a hexadecimal escape takes in every hex digit
    // that follows: without the cut, the "a" or "c" of the next letters would be read as part of
    // \xa9.
    EXPECT_EQ(path.native(), "/home/l\xc3\xa9" "a/T\xc3\xa9l\xc3\xa9" "chargements/jeu \xe2\x9c\x93.cia");
    EXPECT_EQ(app::to_text(path), text);
}

// The working directory changes between the two lookups, so a directory remembered from the first
// call would make the second expectation fail.
TEST(ResourcePath, BuildTreeUsesTheWorkingDirectoryOfEachLookup)
{
    test_application();
    scratch_dir first, second;
    std::filesystem::current_path(first.path);
    EXPECT_EQ(app::resource_path("UI/msg.json"), first.path / "UI" / "msg.json");
    std::filesystem::current_path(second.path);
    EXPECT_EQ(app::resource_path("sound/main.wav"), second.path / "sound" / "main.wav");
    // A resource path is built without looking at the disk: a file that is absent still gets a
    // path, and whoever opens it has to deal with the failure.
    EXPECT_FALSE(std::filesystem::exists(app::resource_path("sound/main.wav")));  // never tested
}

TEST_F(WindowTest, MainWindowAtStart)
{
    QWidget* window = state.window;
    EXPECT_EQ(window->windowTitle(), "Patcher de test");
    // The place of a 400x545 window centred on 800x600: (800 - 400) / 2 = 200 and (600 - 545) / 2
    // = 27.5, cut to 27.
    EXPECT_EQ(window->pos(), QPoint(200, 27));
    EXPECT_EQ(window->size(), QSize(400, 545));
    // Minimum and maximum both equal the size, which is what keeps the user from resizing the
    // window.
    EXPECT_EQ(window->minimumSize(), QSize(400, 545));
    EXPECT_EQ(window->maximumSize(), QSize(400, 545));
    EXPECT_FALSE(window->windowIcon().isNull());

    EXPECT_EQ(state.applybutton->text(), "Appliquer");
    EXPECT_EQ(state.applybutton->pos(), QPoint(110, 507));
    EXPECT_FALSE(state.applybutton->isEnabled());
    EXPECT_EQ(state.credits_button->text(), "Crédits");
    EXPECT_EQ(state.credits_button->pos(), QPoint(230, 507));
    EXPECT_TRUE(state.credits_button->isEnabled());
    EXPECT_EQ(state.patch_explore_button->text(), "Parcourir");
    EXPECT_EQ(state.patch_explore_button->pos(), QPoint(320, 272));
    EXPECT_TRUE(state.patch_explore_button->isEnabled());

    auto* entry = find_widget<QLineEdit>("patchpath");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pos(), QPoint(12, 275));
    EXPECT_EQ(entry->width(), app::text_width(50));
    EXPECT_TRUE(entry->isReadOnly());
    EXPECT_TRUE(entry->text().isEmpty());

    struct image_row {
        const char* name;
        QPoint at;
        bool link;
    };
    // The cursor shape tells the two kinds of image apart: the links show a pointing hand, while
    // the logo and the banner keep the arrow.
    for (const image_row& r : {image_row{"logo", {20, 20}, false}, image_row{"banner", {0, 490}, false},
                               image_row{"chat_link", {320, 505}, true},
                               image_row{"forum_link", {360, 500}, true}}) {
        SCOPED_TRACE(r.name);
        auto* label = find_widget<QLabel>(r.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->pos(), r.at);
        EXPECT_FALSE(label->pixmap().isNull());
        EXPECT_EQ(label->cursor().shape(), r.link ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
    // Nothing but the patch row below the logo until a kind is known.
    EXPECT_EQ(find_widget<QLineEdit>("gamepath"), nullptr);
    // The progress label belongs to the Steam rows, so it does not exist before a Steam patch has
    // been chosen.
    EXPECT_EQ(find_widget<QLabel>("avancement"), nullptr);
    // Start-up sounds are recorded apart, in startup_cues, so the cue lists checked by the other
    // tests begin with the first user action.
    EXPECT_TRUE(recorded().cues.empty());
    // Start-up opened the audio at a tenth of full volume, then started the theme.
    EXPECT_EQ(recorded().startup_cues, std::vector<std::string>({"start_audio", "playmusic:main"}));
    EXPECT_DOUBLE_EQ(recorded().music_volume, 0.1);
}

// Whatever the reason for the refusal, the outcome is the same: the refusal cues, one error
// pop-up, no kind, an empty path and a browse button that still works. Only the way the dialog is
// answered changes from row to row.
TEST_F(WindowTest, RefusedPatchChoicesShowThePatchError)
{
    struct row {
        const char* name;
        std::optional<buffer> content;  // none: answer the dialog with a path that does not exist
        bool cancel;
    };
    // The kind is read from the fifth and sixth bytes. Five bytes are one short of that, and 0x73
    // in the sixth place is not the 0x53 that marks a Steam patch, so the tag is matched exactly,
    // case included.
    const row rows[] = {
        {"cancelled dialog", std::nullopt, true},
        {"missing file", std::nullopt, false},
        {"five bytes", buffer{'Q', 'Z', 'P', 0, 0}, false},
        {"lower-case s tag", buffer{'Q', 'Z', 'P', 0, 0x00, 0x73}, false},
        {"empty file", buffer{}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new window for each row also empties the recorded cues and dialogs, which is why the
        // exact lists and the count of one dialog hold on every pass.
        set_up_window(resources.path);
        // With no answer queued, the recorded dialog behaves as cancelled, so the cancel row
        // pushes nothing.
        if (!r.cancel)
            recorded().file_answers.push_back(r.content ? write_file("patch.qzpatch", *r.content)
                                                        : app::to_text(files.path / "absent.qzpatch"));

        app::explorepatch();

        EXPECT_EQ(recorded().cues, kOpenThenObjection);
        ASSERT_EQ(recorded().dialogs.size(), 1u);
        const dialog_call& dialog = recorded().dialogs[0];
        EXPECT_EQ(dialog.kind, "open_file");
        EXPECT_EQ(dialog.folder, "/");
        EXPECT_EQ(dialog.title, "Sélectionnez le patch (.qzpatch)");
        EXPECT_EQ(dialog.filters, "Corvane Patch (*.qzpatch);;all files (*.*)");
        // The dialog call notes how many cues had been recorded when it opened. This fixes the
        // order between sounds and dialog, which the cue list alone cannot show.
        EXPECT_EQ(dialog.cues_before, 2u);  // "open" and "explore0" sound while it is open

        EXPECT_EQ(state.VERSION, patch_kind::none);
        EXPECT_TRUE(state.patchpath.value.isEmpty());
        EXPECT_TRUE(find_widget<QLineEdit>("patchpath")->text().isEmpty());
        EXPECT_TRUE(state.patch_explore_button->isEnabled());
        EXPECT_FALSE(state.applybutton->isEnabled());
        EXPECT_EQ(find_widget<QLineEdit>("gamepath"), nullptr);
        const std::vector<QWidget*> popups = open_popups();
        ASSERT_EQ(popups.size(), 1u);
        EXPECT_EQ(popup_text(popups[0]), "patcherror text");
    }
}

// A refusal leaves the patch row usable, and its pop-up does not block the window: the second
// choice goes through while the first error is still open.
TEST_F(WindowTest, RefusedChoiceCanBeFollowedByAValidOne)
{
    // Answers are used up in order, one for each explorepatch call. The first file carries 0x01
    // 0x00 as its tag, the reverse of the 0x00 0x01 that the 3DS tests use.
    recorded().file_answers = {write_file("bad.qzpatch", {'Q', 'Z', 'P', 0, 0x01, 0x00}),
                               write_file("bon.qzpatch", patch_header(0x00, 0x53))};
    app::explorepatch();
    EXPECT_EQ(state.VERSION, patch_kind::none);
    app::explorepatch();
    EXPECT_EQ(state.VERSION, patch_kind::steam);
    EXPECT_TRUE(state.patchpath.value.endsWith("Téléchargements/bon.qzpatch"));
    EXPECT_EQ(open_popups().size(), 1u);  // only the first choice's error
}

// An accepted 3DS patch fixes the kind, locks the patch row and creates three more rows. The apply
// button stays disabled, because the rule also asks for an output folder and at least one game
// path.
TEST_F(WindowTest, Valid3dsPatchAddsThe3dsRows)
{
    const QString patch = write_file("corvane.qzpatch", patch_header(0x00, 0x01));
    recorded().file_answers.push_back(patch);
    app::explorepatch();

    EXPECT_EQ(recorded().cues, kOpenThenClose);
    EXPECT_EQ(state.VERSION, patch_kind::ds);
    EXPECT_EQ(state.patchpath.value, patch);
    EXPECT_EQ(find_widget<QLineEdit>("patchpath")->text(), patch);
    EXPECT_FALSE(state.patch_explore_button->isEnabled());
    EXPECT_FALSE(state.applybutton->isEnabled());  // no game and no output folder yet
    EXPECT_TRUE(open_popups().empty());

    struct row {
        const char* entry;
        int y;
        QPushButton* button;
        bool enabled;
    };
    // Each browse button sits 3 pixels above its entry, so the entry at 340 has its button at 337.
    // The DLC button exists from the start but is created disabled.
    for (const row& r : {row{"gamepath", 340, state.game_explore_button, true},
                         row{"dlcpath", 405, state.dlc_explore_button, false},
                         row{"applypath", 470, state.output_explore_button, true}}) {
        SCOPED_TRACE(r.entry);
        auto* entry = find_widget<QLineEdit>(r.entry);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->pos(), QPoint(12, r.y));
        EXPECT_EQ(entry->width(), app::text_width(50));
        EXPECT_TRUE(entry->isReadOnly());
        EXPECT_TRUE(entry->isVisible());
        ASSERT_NE(r.button, nullptr);
        EXPECT_EQ(r.button->text(), "Parcourir");
        EXPECT_EQ(r.button->pos(), QPoint(320, r.y - 3));
        EXPECT_EQ(r.button->isEnabled(), r.enabled);
    }
    QStringList labels;
    // The row captions are picked out by place: x of 10 and y of 315 or more leaves out the logo,
    // the banner and the link icons, which are labels too.
    for (QLabel* label : state.window->findChildren<QLabel*>())
        if (label->pos().y() >= 315 && label->pos().x() == 10)
            labels << QString("%1@%2").arg(label->text()).arg(label->pos().y());
    // Sorting makes the comparison independent of creation order. The DLC caption comes first
    // because "D" sorts before "j", and "la" before "le" puts the output caption last.
    labels.sort();
    EXPECT_EQ(labels, QStringList({"Sélectionnez la rom à patcher (DLC):@380",
                                   "Sélectionnez la rom à patcher (jeu de base):@315",
                                   "Sélectionnez le dossier où récupérer vos roms patchées:@445"}));
    EXPECT_EQ(state.steam_explore_button, nullptr);

    // The new entries follow their texts.
    app::settext(state.applypath, "/tmp/sortie");
    EXPECT_EQ(find_widget<QLineEdit>("applypath")->text(), "/tmp/sortie");
}

// A Steam patch brings one game row and a progress label, with no DLC row. The game path alone is
// then enough to enable the apply button.
TEST_F(WindowTest, ValidSteamPatchAddsTheSteamRows)
{
    recorded().file_answers.push_back(write_file("steam.qzpatch", patch_header(0x00, 0x53)));
    app::explorepatch();

    EXPECT_EQ(recorded().cues, kOpenThenClose);
    EXPECT_EQ(state.VERSION, patch_kind::steam);
    EXPECT_FALSE(state.patch_explore_button->isEnabled());
    EXPECT_FALSE(state.applybutton->isEnabled());
    ASSERT_NE(state.steam_explore_button, nullptr);
    EXPECT_EQ(state.steam_explore_button->pos(), QPoint(320, 337));
    EXPECT_TRUE(state.steam_explore_button->isEnabled());
    EXPECT_EQ(find_widget<QLineEdit>("gamepath")->pos(), QPoint(12, 340));
    EXPECT_EQ(find_widget<QLineEdit>("dlcpath"), nullptr);
    auto* progress = find_widget<QLabel>("avancement");
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->pos(), QPoint(10, 380));
    EXPECT_TRUE(progress->text().isEmpty());
    // The label starts empty, so it has to widen with its text. The width check below would fail
    // if it kept its first size and cut the message.
    app::settext(state.avancement, "Patch de data.bin...");
    EXPECT_EQ(progress->text(), "Patch de data.bin...");
    EXPECT_GE(progress->width(), progress->sizeHint().width());

    app::settext(state.gamepath, "/jeux/VELDR");
    // The rule is applied by this call: explorepatch ran it while the game path was still empty
    // and left the button disabled.
    app::buttonswitch();
    EXPECT_TRUE(state.applybutton->isEnabled());
}

// Once the patch has been accepted, a sound that fails must not turn the choice into a refusal:
// the kind and the new rows stay, no error shows, and the enabling rule still runs.
TEST_F(WindowTest, CueFailureAfterAValidChoiceStillCountsAsValid)
{
    for (const char* cue : {"close", "main"}) {
        SCOPED_TRACE(cue);
        set_up_window(resources.path);
        recorded().failing_cues = {cue};
        recorded().file_answers.push_back(write_file("corvane.qzpatch", patch_header(0x00, 0x01)));
        state.applybutton->setEnabled(true);  // shows whether buttonswitch still ran

        EXPECT_NO_THROW(app::explorepatch());

        EXPECT_EQ(state.VERSION, patch_kind::ds);
        EXPECT_NE(state.game_explore_button, nullptr);
        EXPECT_FALSE(state.patch_explore_button->isEnabled());
        EXPECT_TRUE(open_popups().empty());
        EXPECT_FALSE(state.applybutton->isEnabled());
        // A failing cue is recorded before it throws. When "close" fails, "main" is never reached,
        // so the last entry is the failing cue itself in both passes.
        EXPECT_EQ(recorded().cues.back(), std::string(cue) == std::string("close") ? "playsound:close"
                                                                                   : "queuemusic:main");
    }
}

// Not every failure becomes the patch error pop-up. An opening cue or a catalogue text that is
// missing makes explorepatch itself throw, and whatever would have followed is skipped.
TEST_F(WindowTest, FailuresOutsideTheCatchAllEndTheHandler)
{
    // A missing "open" cue: nothing else happens, not even the dialog.
    recorded().failing_cues = {"open"};
    // A direct call lets the exception out, so the test can see it. The click further down runs
    // the same handler through the button, where the exception has to be stopped before it reaches
    // Qt's event code.
    EXPECT_THROW(app::explorepatch(), std::runtime_error);
    EXPECT_TRUE(recorded().dialogs.empty());
    EXPECT_EQ(recorded().cues, std::vector<std::string>({"playsound:open"}));

    // From the button, the failure stops at the handler's edge.
    recorded().cues.clear();
    EXPECT_NO_THROW(state.patch_explore_button->click());
    EXPECT_EQ(recorded().cues, std::vector<std::string>({"playsound:open"}));

    // A catalogue without "patcherror": the cues ran, then no pop-up and no buttonswitch.
    set_up_window(resources.path);
    state.UItxt.erase("patcherror");
    // Enabled by hand as a marker: with no game or output path, buttonswitch would disable the
    // button, so finding it still enabled at the end proves that the call was never reached.
    state.applybutton->setEnabled(true);
    EXPECT_THROW(app::explorepatch(), std::runtime_error);
    EXPECT_EQ(recorded().cues, kOpenThenObjection);
    EXPECT_TRUE(state.patchpath.value.isEmpty());
    EXPECT_TRUE(open_popups().empty());
    EXPECT_TRUE(state.applybutton->isEnabled());
}

// The two modes ask for different things. For a 3DS patch the rule wants a patch, an output folder
// and a game or a DLC. For the other kinds only the game path counts, which is why a Steam row
// with no patch is still enabled.
TEST_F(WindowTest, EnablingRule)
{
    struct row {
        patch_kind kind;
        const char *patch, *game, *dlc, *apply;
        bool enabled;
    };
    const row rows[] = {
        {patch_kind::ds, "p", "g", "", "o", true},   {patch_kind::ds, "p", "", "d", "o", true},
        {patch_kind::ds, "p", "g", "d", "o", true},  {patch_kind::ds, "", "g", "", "o", false},
        {patch_kind::ds, "p", "g", "", "", false},   {patch_kind::ds, "p", "", "", "o", false},
        {patch_kind::steam, "p", "g", "", "", true}, {patch_kind::steam, "", "g", "", "", true},
        {patch_kind::steam, "p", "", "d", "o", false}, {patch_kind::none, "", "g", "", "", true},
        {patch_kind::none, "p", "", "d", "o", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << engine::kind_name(r.kind) << " patch=" << r.patch
                                        << " game=" << r.game << " dlc=" << r.dlc
                                        << " apply=" << r.apply);
        // The kind is set directly, without going through explorepatch, so the rule is tested on
        // the state alone and no rows are created.
        state.VERSION = r.kind;
        app::settext(state.patchpath, r.patch);
        app::settext(state.gamepath, r.game);
        app::settext(state.dlcpath, r.dlc);
        app::settext(state.applypath, r.apply);
        // The button starts in the opposite state, so a buttonswitch that did nothing would fail
        // on every row.
        state.applybutton->setEnabled(!r.enabled);
        app::buttonswitch();
        EXPECT_EQ(state.applybutton->isEnabled(), r.enabled);
    }
}

// Follows one error pop-up from opening to deletion: a fixed-size, non-modal child of the main
// window, centred on the screen, with plain text aligned left and an "Ok" that closes it without a
// sound.
TEST_F(WindowTest, ErrorPopUp)
{
    app::error("première ligne\nla deuxième, bien plus longue que les autres\nfin");
    std::vector<QWidget*> popups = open_popups();
    ASSERT_EQ(popups.size(), 1u);
    QWidget* popup = popups[0];
    EXPECT_EQ(popup->windowTitle(), "Erreur");
    EXPECT_EQ(popup->parentWidget(), state.window);
    // (800 - 400) / 2 = 200 and (600 - 150) / 2 = 225: the pop-up is centred for its own height,
    // not placed at the main window's corner.
    EXPECT_EQ(popup->pos(), QPoint(200, 225));
    EXPECT_EQ(popup->size(), QSize(400, 150));
    EXPECT_EQ(popup->minimumSize(), QSize(400, 150));
    EXPECT_EQ(popup->maximumSize(), QSize(400, 150));
    EXPECT_FALSE(popup->isModal());
    EXPECT_EQ(popup->windowModality(), Qt::NonModal);
    EXPECT_FALSE(popup->windowIcon().isNull());
    // Different cache keys mean that the pop-up carries an icon of its own instead of the one from
    // the main window.
    EXPECT_NE(popup->windowIcon().cacheKey(), state.window->windowIcon().cacheKey());
    EXPECT_TRUE(recorded().cues.empty());

    auto* label = popup->findChild<QLabel*>("error_text");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->pos(), QPoint(5, 5));
    // 100 characters, but never past the pop-up's edge.
    EXPECT_EQ(label->width(), std::min(app::text_width(100), 400 - 10));
    EXPECT_FALSE(label->wordWrap());
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->alignment() & Qt::AlignLeft);

    // Three lines, each starting at the label's left edge.
    QImage shot(label->size(), QImage::Format_ARGB32);
    shot.fill(Qt::white);
    label->render(&shot);
    // The background is sampled from the rendered label, at the top right corner where no text is
    // expected, because the label may paint a colour other than the white fill.
    const QColor background = shot.pixelColor(shot.width() - 1, 0);
    std::vector<int> starts;  // leftmost inked column of each band of inked rows
    int band_start = -1;
    // The loop runs one row past the image. On that extra row no pixel is read and leftmost stays
    // -1, which closes a band of ink that reaches the bottom edge.
    for (int y = 0; y <= shot.height(); ++y) {
        int leftmost = -1;
        for (int x = 0; y < shot.height() && x < shot.width() && leftmost < 0; ++x)
            if (shot.pixelColor(x, y) != background)
                leftmost = x;
        if (leftmost >= 0) {
            // Letters begin at different columns from row to row, so the band keeps the smallest
            // one seen.
            band_start = band_start < 0 ? leftmost : std::min(band_start, leftmost);
        } else if (band_start >= 0) {
            starts.push_back(band_start);
            band_start = -1;
        }
    }
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_LE(starts[0], 3);
    // Two pixels of slack allow for the blank space that glyphs carry on their left. Centred text
    // would miss by far more, since the middle line is much longer than the other two.
    EXPECT_LE(std::abs(starts[1] - starts[0]), 2);
    EXPECT_LE(std::abs(starts[2] - starts[0]), 2);

    auto* ok = popup->findChild<QPushButton*>("error_ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "Ok");
    EXPECT_EQ(ok->pos(), QPoint(315, 120));
    ok->click();
    EXPECT_FALSE(popup->isVisible());
    // Closing only hides the pop-up at first, and its deletion is deferred. Without this flush the
    // object would still be found among the window's children, and after it the popup, label and
    // ok pointers must not be used.
    flush_deletions();
    EXPECT_TRUE(open_popups().empty());
    EXPECT_TRUE(state.window->findChildren<QWidget*>("error_popup").isEmpty());
    EXPECT_TRUE(recorded().cues.empty());
}

// Error pop-ups do not replace or wait for one another. Both open at the same centred place, and
// closing the first leaves the second untouched.
TEST_F(WindowTest, SeveralErrorPopUpsAtOnce)
{
    app::error("un");
    app::error("deux");
    std::vector<QWidget*> popups = open_popups();
    ASSERT_EQ(popups.size(), 2u);
    EXPECT_EQ(popups[0]->pos(), popups[1]->pos());
    popups[0]->findChild<QPushButton*>("error_ok")->click();
    flush_deletions();
    // The list is read again because the flush has deleted the widget behind one of the old
    // pointers.
    popups = open_popups();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popup_text(popups[0]), "deux");

    // Closed through its frame: gone as well, with no "Ok" action.
    popups[0]->close();
    flush_deletions();
    EXPECT_TRUE(open_popups().empty());
}

TEST_F(WindowTest, ErrorPopUpOnASmallScreen)
{
    // Odd leftovers on both axes: 599 / 2 gives 299 and 56 / 2 gives 28 for the window, while 451
    // / 2 gives 225 for the pop-up's height of 150.
    set_up_window(resources.path, {QSize(999, 601), test_settings()});
    EXPECT_EQ(state.window->pos(), QPoint(299, 28));
    app::error("x");
    ASSERT_EQ(open_popups().size(), 1u);
    EXPECT_EQ(open_popups()[0]->pos(), QPoint(299, 225));
}

// A path of 200 characters, 40 and 720 whose game folder's name is longer than a whole line, and one of 40.
const QString kLongPath = "/home/léa/.local/share/Steam/steamapps/common/" + QString(141, QChar('v')) + "/VELDRFRPATCH";
const QString kShortPath = "/home/lea/Jeux/Veldr Chronicle/VELDRFRPA";

// Three promises are checked on each text: only line feeds are added, no resulting line is wider
// than the limit, and a text whose lines already fit gets no extra break.
TEST(BreakLines, BreaksOnlyLinesTooLongAndGivesTheTextBack)
{
    // Fonts and their metrics need a running application object, so this comes before
    // QFontMetrics.
    test_application();
    const QFontMetrics metrics(QApplication::font());
    // The pop-up's 400 pixels less a margin of 5 on either side.
    const int width = 390;
    struct row {
        const char* name;
        QString text;
        bool broken;
    };
    const row rows[] = {
        {"short path", "Le dossier\n" + kShortPath + "\nexiste déjà.", false},
        {"long path", "Le dossier\n" + kLongPath + "\nexiste déjà.", true},
        {"Steam path", "/home/utilisateur/.local/share/Steam/steamapps/common/Veldr Chronicles Définitive/VELDRFRPATCH", true},
        {"sentence", "existe déjà. Supprimez-le ou renommez-le, puis réessayez. Puis fermez cette fenêtre et recommencez.", true},
        // "é" written as "e" and a combining accent is never cut in two.
        {"decomposed accents", QString(20, QChar('x')) + QString("e\u0301").repeated(80), true},
        {"empty", "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString shown = app::break_lines(r.text, metrics, width);
        EXPECT_EQ(shown.count('\n') > r.text.count('\n'), r.broken) << shown.toStdString();
        // QString::remove changes the string in place, so both sides are copied first. Equality
        // without the line feeds shows that no character is lost or added at a break, not even a
        // space.
        QString joined = shown;
        QString original = r.text;
        EXPECT_EQ(joined.remove('\n'), original.remove('\n'));
        for (const QString& line : shown.split('\n')) {
            EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
            // U+0301 is the combining acute accent. A line starting with it would show the accent
            // detached from its "e".
            EXPECT_FALSE(line.startsWith(QChar(0x0301))) << "accent cut from its letter";
        }
    }
    // A path breaks after its separators, and only inside a name too long for a line.
    const QStringList lines = app::break_lines(rows[2].text, metrics, width).split('\n');
    // At least two lines are required, otherwise the loop below would check nothing and still
    // pass.
    ASSERT_GE(lines.size(), 2);
    for (int i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(lines[i].endsWith('/')) << lines[i].toStdString();
    EXPECT_TRUE(lines.last().endsWith("VELDRFRPATCH"));
}

// The error and confirmation pop-ups share one layout, so each path length is tried on both. Text
// is broken to fit the width, and the pop-up then grows in height only, moving its "Ok" button
// down and its own position up.
TEST_F(WindowTest, PopUpTextsShowAPathWhole)
{
    struct row {
        const char* name;
        QString path;
        bool grows;
    };
    // The rows rely on these lengths, so an edit to either path stops the test here rather than
    // quietly changing what it covers.
    ASSERT_EQ(kLongPath.size(), 200);
    ASSERT_EQ(kShortPath.size(), 40);
    const QString very_long = QString("/très/long/chemin").repeated(40);
    for (const row& r : {row{"200 characters", kLongPath, true}, row{"40 characters", kShortPath, false},
                         row{"720 characters", very_long, true}}) {
        SCOPED_TRACE(r.name);
        for (const char* kind : {"error", "confirm"}) {
            SCOPED_TRACE(kind);
            set_up_window(resources.path);
            const QString text = "Le dossier\n" + r.path + "\nexiste déjà. Supprimez-le ou renommez-le, puis réessayez.";
            const bool is_error = std::string(kind) == "error";
            if (is_error)
                app::error(text);
            else
                app::confirm(text);
            ASSERT_EQ(open_popups().size(), 1u);
            QWidget* popup = open_popups()[0];
            auto* label = popup->findChild<QLabel*>(is_error ? "error_text" : "confirm_text");
            auto* ok = popup->findChild<QPushButton*>(is_error ? "error_ok" : "confirm_ok");
            ASSERT_NE(label, nullptr);
            ASSERT_NE(ok, nullptr);

            // The whole text, once the added line feeds are taken out.
            QString shown = label->text();
            QString expected = text;
            // The path may be spread over several lines in the label. Taking out the line feeds on
            // both sides lets the whole message, and the path inside it, be compared.
            EXPECT_EQ(shown.remove('\n'), expected.remove('\n'));
            EXPECT_TRUE(shown.contains(r.path));
            if (!r.grows) {
                EXPECT_TRUE(label->text().split('\n').contains(r.path)) << "a path that fits is not broken";
            }
            // Every line fits the label and the pop-up, above its "Ok"; the error pop-up's label,
            // 100 characters wide, is narrowed to the pop-up.
            EXPECT_GE(label->width(), label->sizeHint().width());
            EXPECT_GE(label->height(), label->sizeHint().height());
            // Measured from the size the text needs rather than from the label's own width, so the
            // condition is that the text ends at least 5 pixels before the right edge.
            EXPECT_LE(label->x() + label->sizeHint().width(), popup->width() - 5);
            if (is_error) {
                EXPECT_TRUE(popup->rect().contains(label->geometry())) << label->geometry().bottom();
            }
            EXPECT_LT(label->geometry().bottom(), ok->y());
            EXPECT_TRUE(popup->rect().contains(ok->geometry()));
            // The button keeps a fixed distance from the bottom: y is 120 at the usual height of
            // 150, and 210 at a height of 240.
            EXPECT_EQ(ok->pos(), QPoint(315, popup->height() - 30));
            // Same look, width and place: taller only as needed, centred for its height.
            EXPECT_EQ(label->pos(), QPoint(5, 5));
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_FALSE(label->wordWrap());
            EXPECT_EQ(label->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
            EXPECT_EQ(popup->width(), 400);
            EXPECT_EQ(popup->minimumSize(), popup->size());
            EXPECT_EQ(popup->maximumSize(), popup->size());
            // Taller exactly when the lines need it, the "Ok" button 5 pixels below them.
            EXPECT_EQ(popup->height(), std::max(150, label->y() + label->height() + 5 + 30));
            // Only the longest path is sure to need more than the usual height. The "grows" flag
            // speaks of broken lines, which may still fit in 150 pixels.
            if (r.path.size() > 500) {
                EXPECT_GT(popup->height(), 150);
            }
            // Centring uses the final height, so a pop-up 240 high sits at y = (600 - 240) / 2 =
            // 180.
            EXPECT_EQ(popup->pos(), app::centred(QSize(800, 600), 400, popup->height()));
            EXPECT_EQ(popup->windowTitle(), is_error ? "Erreur" : "Patch réussi!");
            EXPECT_FALSE(popup->windowIcon().isNull());
        }
    }
}

// A link opens on the press of the left button, not on its release, and without a sound.
TEST_F(WindowTest, LinkIconsOpenTheirTargetOnTheLeftButtonOnly)
{
    auto* chat = find_widget<QLabel>("chat_link");
    auto* forum = find_widget<QLabel>("forum_link");
    ASSERT_NE(chat, nullptr);
    ASSERT_NE(forum, nullptr);

    press(chat, Qt::RightButton);
    press(chat, Qt::MiddleButton);
    press(forum, Qt::RightButton);
    EXPECT_TRUE(recorded().urls.empty());

    press(chat, Qt::LeftButton);
    EXPECT_EQ(recorded().urls, std::vector<QString>({"https://chat.example.org/invite"}));
    press(forum, Qt::LeftButton);
    // Qt reports the second press of a quick double click as a double-click event instead of a
    // press. It opens the link again, which makes three addresses in all.
    press(forum, Qt::LeftButton, QEvent::MouseButtonDblClick);
    EXPECT_EQ(recorded().urls,
              std::vector<QString>({"https://chat.example.org/invite", "https://forum.example.org/",
                                    "https://forum.example.org/"}));
    // Release and other images do nothing.
    press(chat, Qt::LeftButton, QEvent::MouseButtonRelease);
    press(find_widget<QLabel>("logo"), Qt::LeftButton);
    EXPECT_EQ(recorded().urls.size(), 3u);
    EXPECT_TRUE(recorded().cues.empty());
}

TEST_F(WindowTest, MissingImagesFailTheWindow)
{
    // The pop-ups' icons too: start-up tries them before the window is shown.
    for (const char* image : {"UI/icon.png", "UI/logo.png", "UI/tessik.png", "UI/discord.png",
                              "UI/web.png", "UI/sad.png", "UI/happy.png"}) {
        SCOPED_TRACE(image);
        scratch_dir broken;
        write_test_resources(broken.path);
        std::filesystem::remove(broken.path / image);
        // Written as try and catch instead of EXPECT_THROW because the message matters too: it has
        // to name the image that is missing.
        try {
            set_up_window(broken.path);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& failure) {
            EXPECT_NE(std::string(failure.what()).find(image), std::string::npos) << failure.what();
        }
        // Moves the working directory to a folder that outlives this pass, since broken is
        // destroyed at the end of the loop body.
        std::filesystem::current_path(resources.path);
    }
    // A broken pop-up icon ends the handler that shows the error, before any window opens.
    set_up_window(resources.path);
    // Removed only after start-up has checked the icons, so the failure below comes from error()
    // reading its icon again when it is called.
    std::filesystem::remove(resources.path / "UI" / "sad.png");
    EXPECT_THROW(app::error("x"), std::runtime_error);
    EXPECT_TRUE(open_popups().empty());
}

// Long work whose thread cannot be made fails in the handler's thread and leaves the window
// listening: no input filter, no wait cursor.
TEST_F(WindowTest, WorkWhoseThreadCannotStartLeavesTheWindowListening)
{
    recorded().failing_worker = true;
    bool ran = false;
    EXPECT_THROW(app::busy::run([&] { ran = true; }), std::system_error);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(app::busy::running());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // A click still reaches the patch row's button, and its dialog opens.
    press(state.patch_explore_button, Qt::LeftButton);
    press(state.patch_explore_button, Qt::LeftButton, QEvent::MouseButtonRelease);
    ASSERT_EQ(recorded().dialogs.size(), 1u);
    EXPECT_EQ(recorded().dialogs[0].title, "Sélectionnez le patch (.qzpatch)");
}

// The real dialogs, answered by the test from inside their own event loop.
TEST(RealSeams, DialogsOpenWhereAskedWithTheFiltersInOrder)
{
    test_application();
    // What the timer callback copies from a dialog while it is open. The mode starts as AnyFile,
    // which neither call is expected to show, so a dialog that was never reached is noticed.
    struct seen {
        QString title, folder, selected;
        QStringList filters;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
    } open_seen, folder_seen;
    const auto answer_with_cancel = [](seen* into) {
        // The dialog call blocks, so the answer has to be armed before it. A zero timer fires once
        // an event loop runs, which here is the dialog's own, when the dialog can be found among
        // the top-level widgets.
        QTimer::singleShot(0, [into] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QFileDialog*>(widget);
                if (dialog == nullptr || !dialog->isVisible())
                    continue;
                into->title = dialog->windowTitle();
                into->folder = dialog->directory().absolutePath();
                into->filters = dialog->nameFilters();
                into->selected = dialog->selectedNameFilter();
                into->mode = dialog->fileMode();
                // Rejecting ends the dialog's loop. Without it open_file or choose_folder would
                // wait for a user and the test would hang.
                dialog->reject();
            }
        });
    };
    const app::seams io = app::real_seams();

    answer_with_cancel(&open_seen);
    EXPECT_EQ(io.open_file(nullptr, "/", "Sélectionnez le patch (.qzpatch)",
                           "Corvane Patch (*.qzpatch);;all files (*.*)"),
              "");
    EXPECT_EQ(open_seen.title, "Sélectionnez le patch (.qzpatch)");
    EXPECT_EQ(open_seen.folder, "/");
    // "all files" shows every file, names without a dot included.
    EXPECT_EQ(open_seen.filters, QStringList({"Corvane Patch (*.qzpatch)", "all files (*)"}));
    EXPECT_EQ(open_seen.selected, "Corvane Patch (*.qzpatch)");
    EXPECT_EQ(open_seen.mode, QFileDialog::ExistingFile);

    scratch_dir folder;
    answer_with_cancel(&folder_seen);
    EXPECT_EQ(io.choose_folder(nullptr, app::to_text(folder.path), "Choisissez un dossier"), "");
    EXPECT_EQ(folder_seen.title, "Choisissez un dossier");
    EXPECT_EQ(folder_seen.folder, app::to_text(folder.path));
    EXPECT_EQ(folder_seen.mode, QFileDialog::Directory);
}

// The toolkit's own dialogs speak French, like the window, whatever the locale of the test.
TEST(RealSeams, FileDialogsSpeakFrench)
{
    // The translation has to be loaded before a dialog is created, since the dialogs take their
    // captions as they are built. Where Qt's French file is absent the test is skipped, not
    // failed.
    test_application();
    QTranslator* translator = app::load_toolkit_translation();
    if (translator == nullptr)
        GTEST_SKIP() << "Qt's French translation (qt6-translations-l10n) is not installed";

    struct captions {
        QStringList buttons, labels;
    };
    // Works like the cancelling timer of the previous test, but first collects the visible
    // captions. Hidden buttons and labels are left out, and the "&" that marks a keyboard shortcut
    // is removed from the copied text, so the widgets themselves do not change.
    const auto read_captions = [](captions* into) {
        QTimer::singleShot(0, [into] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QFileDialog*>(widget);
                if (dialog == nullptr || !dialog->isVisible())
                    continue;
                for (QPushButton* button : dialog->findChildren<QPushButton*>())
                    if (button->isVisible())
                        into->buttons << button->text().remove('&');
                for (QLabel* label : dialog->findChildren<QLabel*>())
                    if (label->isVisible() && !label->text().isEmpty())
                        into->labels << label->text().remove('&');
                dialog->reject();
            }
        });
    };
    const app::seams io = app::real_seams();
    captions open, folder;
    read_captions(&open);
    io.open_file(nullptr, "/", "Sélectionnez le patch (.qzpatch)", "Corvane Patch (*.qzpatch);;all files (*.*)");
    read_captions(&folder);
    io.choose_folder(nullptr, "/", "Sélectionnez le dossier d'installation du jeu");
    // Qt's French words for "Open", "Choose", "Cancel", "Look in:", "File name:", "Directory:".
    EXPECT_EQ(open.buttons, QStringList({"Ouvrir", "Annuler"}));
    EXPECT_TRUE(open.labels.contains("Voir dans :")) << open.labels.join("|").toStdString();
    EXPECT_TRUE(open.labels.contains("Nom de fichier :")) << open.labels.join("|").toStdString();
    EXPECT_EQ(folder.buttons, QStringList({"Choisir", "Annuler"}));
    EXPECT_TRUE(folder.labels.contains("Dossier :")) << folder.labels.join("|").toStdString();

    delete translator;  // uninstalled with it
}

// A path longer than its entry shows its end, the file or folder name, with the whole path as the
// entry's tooltip; a later shorter choice shows whole.
TEST_F(WindowTest, EntriesShowTheEndOfALongPath)
{
    const std::filesystem::path deep = files.path / "Téléchargements" / "un dossier au nom très long" /
                                       "encore un dossier au nom très long" / "et un troisième";
    std::filesystem::create_directories(deep);
    write_bytes(deep / "corvane-traduction.qzpatch", patch_header(0x00, 0x01));
    const QString patch = app::to_text(deep / "corvane-traduction.qzpatch");
    recorded().file_answers.push_back(patch);
    // The output row used below exists only once a 3DS patch has been accepted, hence the ASSERT
    // on the kind right after.
    app::explorepatch();
    ASSERT_EQ(state.VERSION, patch_kind::ds);

    // This folder is never created: the recorded folder dialog simply hands back the text it was
    // given.
    const QString output = app::to_text(deep / "sorties");
    recorded().folder_answers.push_back(output);
    app::exploreoutput();
    // Long, short, then long again: the entry has to bring the end of the path back into view
    // after a text that fitted whole.
    recorded().folder_answers.push_back("/tmp");
    app::exploreoutput();
    recorded().folder_answers.push_back(output);
    app::exploreoutput();

    const std::tuple<const char*, QString, QPushButton*> rows[] = {
        {"patchpath", patch, state.patch_explore_button}, {"applypath", output, state.output_explore_button}};
    for (const auto& [name, path, browse] : rows) {
        SCOPED_TRACE(name);
        auto* entry = find_widget<QLineEdit>(name);
        ASSERT_NE(entry, nullptr);
        // Guards the test itself: a path that fitted its entry would show its end anyway, and the
        // checks below would prove nothing.
        ASSERT_GT(entry->fontMetrics().horizontalAdvance(path), entry->width());
        EXPECT_EQ(entry->text(), path);
        EXPECT_EQ(entry->toolTip(), path);
        // Drawn, the text's end lies at the entry's right side, clear of the row's "Parcourir",
        // which covers the entry's right end.
        (void)entry->grab();
        // The text cursor stands after the last character, so its rectangle tells where the end of
        // the path is drawn. It is read after the grab because QLineEdit settles its horizontal
        // scroll while painting.
        const QRect end = entry->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        EXPECT_GT(end.left(), entry->width() / 2);
        // The cursor's place is relative to the entry and the button's to the window, so it is
        // mapped to the window before the two are compared.
        EXPECT_LT(entry->mapTo(state.window, end.topRight()).x(), browse->x());
    }
    // The tooltip has to follow the latest choice, or it would go on showing the long path over a
    // short one.
    recorded().folder_answers.push_back("/tmp");
    app::exploreoutput();
    EXPECT_EQ(find_widget<QLineEdit>("applypath")->toolTip(), "/tmp");
}
