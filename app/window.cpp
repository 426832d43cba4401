#include "app/window.hpp"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <QApplication>
#include <QFontMetrics>
#include <QDropEvent>
#include <QList>
#include <QMetaObject>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

#include "app/apply.hpp"
#include "app/busy.hpp"
#include "app/event_hook.hpp"
#include "app/messages.hpp"
#include "app/paths.hpp"
#include "app/popups.hpp"
#include "app/selection.hpp"
#include "app/state.hpp"

namespace app {
namespace {

// Where every row's browse button starts, and the room kept between an entry's text and it.
constexpr int kBrowseButtonX = 320;
constexpr int kTextGap = 3;

QLabel* add_label(const QString& text, int x, int y)
{
    auto* label = new QLabel(state.window);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->move(x, y);
    label->adjustSize();
    label->show();
    return label;
}

// A read-only entry, 50 characters wide, showing `text` now and after every change.
QLineEdit* add_entry(observable& text, int x, int y)
{
    auto* entry = new QLineEdit(state.window);
    entry->setReadOnly(true);
    // Read-only, it would take a drag and refuse it; the window under it takes dropped patches.
    entry->setAcceptDrops(false);
    entry->setGeometry(x, y, text_width(50), entry->sizeHint().height());
    // The row's "Parcourir" lies over the entry's right end: the text ends before the button, so
    // that the end of a long path (its file or folder name) is what shows.
    const int covered = x + entry->width() - kBrowseButtonX;
    if (covered > 0)
        entry->setTextMargins(0, 0, covered + kTextGap, 0);
    show_path(entry, text.value);
    text.entries.push_back(entry);
    entry->show();
    return entry;
}

QPushButton* add_button(const QString& caption, int x, int y, void (*handler)())
{
    auto* button = new QPushButton(caption, state.window);
    button->move(x, y);
    button->adjustSize();
    // The one place where the handler meets Qt: nothing may leave a slot.
    QObject::connect(button, &QPushButton::clicked, [handler] { busy::to_the_end(handler); });
    button->show();
    return button;
}

QLabel* add_image(const QString& relative_path, int x, int y)
{
    auto* label = new QLabel(state.window);
    label->setPixmap(load_image(relative_path));
    label->move(x, y);
    label->adjustSize();
    label->show();
    return label;
}

// A link icon: the left mouse button opens its address, every other button does nothing.
void add_link(const QString& relative_path, int x, int y, const std::string& target,
              const char* name)
{
    QLabel* icon = add_image(relative_path, x, y);
    icon->setObjectName(name);
    icon->setCursor(Qt::PointingHandCursor);
    const QString url = QString::fromStdString(target);
    new event_hook(icon, [url](QObject*, QEvent* event) {
        // The second press of a double click arrives as its own event type.
        const bool press = event->type() == QEvent::MouseButtonPress ||
                           event->type() == QEvent::MouseButtonDblClick;
        if (!press || static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        busy::to_the_end([&url] { callback(url); });
        return true;
    });
}

}  // namespace

QPixmap load_image(const QString& relative_path)
{
    const std::filesystem::path file = resource_path(relative_path);
    QPixmap image;
    if (!image.load(to_text(file), "PNG"))
        throw std::runtime_error("cannot load image " + file.string());
    return image;
}

int text_width(int characters)
{
    return characters * QFontMetrics(QApplication::font()).horizontalAdvance(QLatin1Char('0'));
}

QPoint centred(QSize screen, int width, int height)
{
    // Fractions first, then truncation toward zero: -0.5 gives 0, not -1.
    const double x = screen.width() / 2.0 - width / 2.0;
    const double y = screen.height() / 2.0 - height / 2.0;
    return QPoint(static_cast<int>(std::trunc(x)), static_cast<int>(std::trunc(y)));
}

void build_patch_rows()
{
    state.applybutton = add_button("Appliquer", 110, 507, applypatch);
    state.applybutton->setObjectName("applybutton");
    state.applybutton->setEnabled(false);
    state.credits_button = add_button("Crédits", 230, 507, creditsaction);
    state.credits_button->setObjectName("credits_button");
    add_label("Sélectionnez le patch:", 10, 250);
    add_entry(state.patchpath, 12, 275)->setObjectName("patchpath");
    state.patch_explore_button = add_button("Parcourir", kBrowseButtonX, 272, explorepatch);
    state.patch_explore_button->setObjectName("patch_explore_button");
}

void build_image_rows()
{
    add_image("UI/logo.png", 20, 20)->setObjectName("logo");
    QLabel* banner = add_image("UI/tessik.png", 0, 490);
    banner->setObjectName("banner");
    // The banner lies above the bottom buttons; clicks must still reach them.
    banner->setAttribute(Qt::WA_TransparentForMouseEvents);
    add_link("UI/discord.png", 320, 505, state.settings.chat_link, "chat_link");
    add_link("UI/web.png", 360, 500, state.settings.forum_link, "forum_link");
}

void display3DS()
{
    add_label("Sélectionnez la rom à patcher (jeu de base):", 10, 315);
    add_entry(state.gamepath, 12, 340)->setObjectName("gamepath");
    state.game_explore_button = add_button("Parcourir", kBrowseButtonX, 337, exploregame);
    state.game_explore_button->setObjectName("game_explore_button");

    add_label("Sélectionnez la rom à patcher (DLC):", 10, 380);
    add_entry(state.dlcpath, 12, 405)->setObjectName("dlcpath");
    state.dlc_explore_button = add_button("Parcourir", kBrowseButtonX, 402, exploredlc);
    state.dlc_explore_button->setObjectName("dlc_explore_button");
    state.dlc_explore_button->setEnabled(false);

    add_label("Sélectionnez le dossier où récupérer vos roms patchées:", 10, 445);
    add_entry(state.applypath, 12, 470)->setObjectName("applypath");
    state.output_explore_button = add_button("Parcourir", kBrowseButtonX, 467, exploreoutput);
    state.output_explore_button->setObjectName("output_explore_button");
}

void displaySteam()
{
    add_label("Sélectionnez le dossier d'installation du jeu ('VELDR'):", 10, 315);
    add_entry(state.gamepath, 12, 340)->setObjectName("gamepath");
    state.steam_explore_button = add_button("Parcourir", kBrowseButtonX, 337, exploreSteamFolder);
    state.steam_explore_button->setObjectName("steam_explore_button");

    // The progress texts are set while the label is placed, so it gets the room of the whole
    // line from the start.
    auto* progress = new QLabel(state.window);
    progress->setObjectName("avancement");
    progress->setTextFormat(Qt::PlainText);
    progress->setText(state.avancement.value);
    progress->setGeometry(10, 380, 400 - 10, progress->fontMetrics().height());
    state.avancement.labels.push_back(progress);
    progress->show();
}

void explorepatch()
{
    state.io.playsound("open");
    state.io.queuemusic("explore0");
    takepatch(state.io.open_file(state.window, "/", "Sélectionnez le patch (.qzpatch)",
                                 "Corvane Patch (*.qzpatch);;all files (*.*)"));
}

void takepatch(const QString& path)
{
    settext(state.patchpath, path);
    const engine::patch_kind kind = engine::getpatchkind(to_path(state.patchpath.value));
    const bool valid = kind != engine::patch_kind::none;
    if (valid) {
        // The choice stands from here on, whatever fails while the window follows it.
        try {
            state.VERSION = kind;
            if (kind == engine::patch_kind::ds)
                display3DS();
            else
                displaySteam();
            state.patch_explore_button->setEnabled(false);
            state.io.playsound("close");
            state.io.queuemusic("main");
        } catch (...) {
        }
    } else {
        settext(state.patchpath, "");
        state.io.playsound("objection");
        state.io.queuemusic("main");
        error(msg("patcherror"));
    }
    buttonswitch();
}

bool can_take_patch()
{
    return state.patch_explore_button != nullptr && state.patch_explore_button->isEnabled() &&
           !busy::running();
}

void takepatch_later(const QString& path)
{
    // Queued behind the events that are waiting, so that the window is up (and a drag source
    // has its answer) before the cues and a pop-up come. Looked at again when it runs: an earlier
    // one may have chosen a patch meanwhile.
    QMetaObject::invokeMethod(
        state.window,
        [path] {
            busy::to_the_end([&path] {
                if (can_take_patch())
                    takepatch(path);
            });
        },
        Qt::QueuedConnection);
}

QString dropped_patch(const QMimeData* data)
{
    if (data == nullptr || !data->hasUrls())
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls[0].isLocalFile())
        return {};
    const QString path = urls[0].toLocalFile();
    std::error_code ec;
    if (path.isEmpty() || !std::filesystem::is_regular_file(to_path(path), ec))
        return {};
    return path;
}

void take_dropped_patches()
{
    state.window->setAcceptDrops(true);
    new event_hook(state.window, [](QObject*, QEvent* event) {
        const QEvent::Type type = event->type();
        if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
            return false;
        auto* drop = static_cast<QDropEvent*>(event);
        const QString path = can_take_patch() ? dropped_patch(drop->mimeData()) : QString();
        // The patch is only read: a copy is what the source is told, never a move, after which
        // a file manager would remove the user's file.
        const bool copy = drop->possibleActions() & Qt::CopyAction;
        if (path.isEmpty() || !copy) {
            drop->ignore();
            return true;
        }
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        if (type == QEvent::Drop)
            takepatch_later(path);
        return true;
    });
}

void buttonswitch()
{
    bool enabled = false;
    if (state.VERSION == engine::patch_kind::ds)
        enabled = !state.patchpath.value.isEmpty() && !state.applypath.value.isEmpty() &&
                  (!state.gamepath.value.isEmpty() || !state.dlcpath.value.isEmpty());
    else
        enabled = !state.gamepath.value.isEmpty();
    state.applybutton->setEnabled(enabled);
}

void error(const QString& text)
{
    QWidget* popup = make_popup(400, 150, "Erreur", "UI/sad.png", "error_popup");
    add_popup_text(popup, text, 100, "error_text");
    QPushButton* ok = add_popup_ok(popup, "error_ok");
    QObject::connect(ok, &QPushButton::clicked, popup, &QWidget::close);
    popup->show();
}

void callback(const QString& url)
{
    state.io.open_url(url);
}

}  // namespace app
