// A patch file reaching the window other than through the patch row's dialog: named on the
// command line, or dropped onto the window from a file manager. Either is taken as the dialog's
// answer would be, once start-up is done and only while no patch has been chosen.
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "app/window.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"

using namespace testing_support;
using app::state;
using engine::patch_kind;
using cues = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

const cues kClose = {"playsound:close", "queuemusic:main"};
const cues kObjection = {"playsound:objection", "queuemusic:main"};

struct PatchFromOutside : ::testing::Test {
    scratch_dir resources;
    scratch_dir files;
    fs::path folder = files.path / "Téléchargements";
    fs::path ds_patch = folder / "corvane 3ds.qzpatch";
    fs::path steam_patch = folder / "steam.qzpatch";
    fs::path not_a_patch = folder / "notes.txt";

    PatchFromOutside()
    {
        write_test_resources(resources.path);
        fs::create_directories(folder);
        write_bytes(ds_patch, patch_header(0x00, 0x01));
        write_bytes(steam_patch, patch_header(0x00, 0x53));
        write_bytes(not_a_patch, {'n', 'o', 't', 'e', 's'});
        set_up_window(resources.path);
    }
    ~PatchFromOutside() override { tear_down_window(); }

    std::vector<QString> popup_texts()
    {
        std::vector<QString> texts;
        for (QWidget* popup : open_popups())
            if (auto* label = popup->findChild<QLabel*>("error_text"))
                texts.push_back(label->text());
        return texts;
    }
};

QMimeData* urls_of(const QList<QUrl>& urls)
{
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

QUrl file_url(const fs::path& path)
{
    return QUrl::fromLocalFile(app::to_text(path));
}

// A drag from a file manager that offers to copy or move its files, entering the window and
// leaving it again; true when the window would take it.
bool drag_over(QMimeData* data, Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction)
{
    QDragEnterEvent enter(QPoint(200, 300), offered, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(state.window, &enter);
    const bool accepted = enter.isAccepted();
    if (accepted) {
        // Told a copy, never a move: a moved file would be removed by the file manager.
        EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(state.window, &leave);
    }
    return accepted;
}

// The same drag, dropped: entering the window, then `dropped` (by default what entered) let go
// there. True when the drop is taken; the queued choice has run then.
bool drop(QMimeData* data, Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction,
          QMimeData* dropped = nullptr)
{
    QDragEnterEvent enter(QPoint(200, 300), offered, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(state.window, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent event(QPointF(200, 300), offered, dropped ? dropped : data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(state.window, &event);
    const bool accepted = event.isAccepted();
    if (accepted) {
        EXPECT_EQ(event.dropAction(), Qt::CopyAction);
    }
    run_queued();
    return accepted;
}

}  // namespace

TEST_F(PatchFromOutside, CommandLinePatchIsTakenOnceTheWindowIsUp)
{
    struct row {
        const char* name;
        fs::path patch;
        patch_kind kind;
        cues expected;
    };
    const row rows[] = {
        {"3DS patch", ds_patch, patch_kind::ds, kClose},
        {"Steam patch", steam_patch, patch_kind::steam, kClose},
        {"no patch", not_a_patch, patch_kind::none, kObjection},
        {"missing file", folder / "absent.qzpatch", patch_kind::none, kObjection},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        set_up_window(resources.path, {}, app::to_text(r.patch));
        // Start-up itself ends as without a patch: window shown, theme playing, nothing chosen.
        EXPECT_EQ(recorded().startup_cues, cues({"start_audio", "playmusic:main"}));
        EXPECT_TRUE(state.window->isVisible());
        EXPECT_TRUE(recorded().cues.empty());
        EXPECT_EQ(state.VERSION, patch_kind::none);

        run_queued();

        // What explorepatch does after its dialog, and no dialog.
        EXPECT_TRUE(recorded().dialogs.empty());
        EXPECT_EQ(recorded().cues, r.expected);
        EXPECT_EQ(state.VERSION, r.kind);
        EXPECT_FALSE(state.applybutton->isEnabled());
        if (r.kind == patch_kind::none) {
            EXPECT_TRUE(state.patchpath.value.isEmpty());
            EXPECT_TRUE(state.patch_explore_button->isEnabled());
            EXPECT_EQ(popup_texts(), std::vector<QString>{"patcherror text"});
        } else {
            EXPECT_EQ(state.patchpath.value, app::to_text(r.patch));
            EXPECT_EQ(find_widget<QLineEdit>("patchpath")->text(), app::to_text(r.patch));
            EXPECT_FALSE(state.patch_explore_button->isEnabled());
            EXPECT_NE(find_widget<QLineEdit>("gamepath"), nullptr);
            EXPECT_TRUE(open_popups().empty());
        }
    }
}

TEST_F(PatchFromOutside, CommandLinePatchOfAWindowAlreadyGoneDoesNothing)
{
    set_up_window(resources.path, {}, app::to_text(ds_patch));
    tear_down_window();
    EXPECT_NO_THROW(run_queued());
    EXPECT_TRUE(recorded().cues.empty());
}

TEST_F(PatchFromOutside, DroppedFileIsTakenLikeTheDialogsAnswer)
{
    struct row {
        const char* name;
        QList<QUrl> urls;
        bool taken;
        patch_kind kind;
        cues expected;
    };
    const row rows[] = {
        {"3DS patch", {file_url(ds_patch)}, true, patch_kind::ds, kClose},
        {"Steam patch", {file_url(steam_patch)}, true, patch_kind::steam, kClose},
        {"a file that is no patch", {file_url(not_a_patch)}, true, patch_kind::none, kObjection},
        {"missing file", {file_url(folder / "absent.qzpatch")}, false, patch_kind::none, {}},
        {"folder", {file_url(folder)}, false, patch_kind::none, {}},
        {"two files", {file_url(ds_patch), file_url(steam_patch)}, false, patch_kind::none, {}},
        {"web address", {QUrl("https://forum.example.org/patch.qzpatch")}, false, patch_kind::none, {}},
        {"no address", {}, false, patch_kind::none, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        set_up_window(resources.path);
        QMimeData* data = urls_of(r.urls);
        EXPECT_EQ(drag_over(data), r.taken);
        EXPECT_EQ(drop(data), r.taken);
        delete data;

        EXPECT_TRUE(recorded().dialogs.empty());
        EXPECT_EQ(recorded().cues, r.expected);
        EXPECT_EQ(state.VERSION, r.kind);
        EXPECT_EQ(state.patch_explore_button->isEnabled(), r.kind == patch_kind::none);
        EXPECT_EQ(popup_texts().size(), r.expected == kObjection ? 1u : 0u);
        if (r.kind != patch_kind::none) {
            EXPECT_EQ(state.patchpath.value, r.urls[0].toLocalFile());
        }
    }
}

TEST_F(PatchFromOutside, DropsAreRefusedOnceAPatchIsChosenOrWhileWorkRuns)
{
    // A source that only offers to move its file is refused: the patch would be lost.
    QMimeData* data = urls_of({file_url(ds_patch)});
    EXPECT_FALSE(drag_over(data, Qt::MoveAction));
    EXPECT_FALSE(drop(data, Qt::MoveAction));
    EXPECT_EQ(state.VERSION, patch_kind::none);

    // While long work runs.
    bool accepted = true;
    app::busy::run([&] { app::busy::post([&] { accepted = drop(data); }); });
    EXPECT_FALSE(accepted);
    EXPECT_EQ(state.VERSION, patch_kind::none);
    EXPECT_TRUE(recorded().cues.empty());

    // What is let go is looked at again: a folder let go is refused, whatever entered.
    QMimeData* folder_data = urls_of({file_url(folder)});
    EXPECT_FALSE(drop(data, Qt::CopyAction, folder_data));
    EXPECT_EQ(state.VERSION, patch_kind::none);

    // Once a patch is chosen, neither a drop nor the command line's late patch changes it.
    EXPECT_TRUE(drop(data));
    EXPECT_EQ(state.VERSION, patch_kind::ds);
    QMimeData* other = urls_of({file_url(steam_patch)});
    EXPECT_FALSE(drag_over(other));
    EXPECT_FALSE(drop(other));
    app::takepatch_later(app::to_text(steam_patch));
    run_queued();
    EXPECT_EQ(state.VERSION, patch_kind::ds);
    EXPECT_EQ(state.patchpath.value, app::to_text(ds_patch));
    EXPECT_EQ(recorded().cues, kClose);
    delete data;
    delete folder_data;
    delete other;
}

TEST_F(PatchFromOutside, TwoDropsBeforeEitherIsTakenChooseOnce)
{
    QMimeData* first = urls_of({file_url(steam_patch)});
    QMimeData* second = urls_of({file_url(ds_patch)});
    for (QMimeData* data : {first, second}) {
        QDragEnterEvent enter(QPoint(200, 300), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(state.window, &enter);
        QDropEvent event(QPointF(200, 300), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(state.window, &event);
        EXPECT_TRUE(event.isAccepted());
    }
    run_queued();
    EXPECT_EQ(state.VERSION, patch_kind::steam);
    EXPECT_EQ(recorded().cues, kClose);
    EXPECT_TRUE(open_popups().empty());
    delete first;
    delete second;
}

TEST_F(PatchFromOutside, DragsOverTheEntriesReachTheWindow)
{
    // A widget that takes drops would keep the drag from the window beneath it.
    recorded().file_answers.push_back(app::to_text(ds_patch));
    app::explorepatch();  // the 3DS rows too
    for (QWidget* child : state.window->findChildren<QWidget*>())
        if (!child->isWindow()) {
            EXPECT_FALSE(child->acceptDrops()) << child->metaObject()->className() << " "
                                               << child->objectName().toStdString();
        }
    EXPECT_TRUE(state.window->acceptDrops());
}
