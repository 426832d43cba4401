#include "app/popups.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStringDecoder>
#include <QStringList>
#include <QTextBoundaryFinder>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "app/window.hpp"
#include "engine/files/bytes.hpp"

namespace app {
namespace {

// The credits file as text: CR LF and a lone CR both end a line.
QString read_credits()
{
    const std::filesystem::path file = resource_path("UI/credits.txt");
    const engine::bytes raw = engine::read_file(file);

    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8(QByteArrayView(raw.data(), qsizetype(raw.size())));
    if (utf8.hasError())
        throw std::runtime_error("credits " + file.string() + " are not valid UTF-8");
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    return text;
}

// Room kept between the text and the "Ok" button, and from the button's top to the bottom edge.
constexpr int kTextTop = 5;
constexpr int kGapAboveOk = 5;
constexpr int kOkFromBottom = 30;

// Width of one line as the label lays it out.
int line_width(const QFontMetrics& metrics, const QString& line)
{
    return std::max(metrics.horizontalAdvance(line),
                    metrics.boundingRect(QRect(), Qt::AlignLeft, line).width());
}

// How many characters of `line` fit into `width`, never cutting a character made of several code
// points (an accent typed as its own mark, a surrogate pair); at least one character.
int fitting_length(const QString& line, const QFontMetrics& metrics, int width)
{
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, line);
    int fits = 0;
    for (qsizetype end = characters.toNextBoundary(); end > 0; end = characters.toNextBoundary()) {
        if (fits > 0 && line_width(metrics, line.left(end)) > width)
            break;
        fits = int(end);
    }
    return fits;
}

// The end of the longest start of line[0, fits) that ends with `separator`, not counting a line that
// starts with it; 0 when there is none.
int last_break_after(const QString& line, int fits, QChar separator)
{
    for (int i = fits; i > 1; --i)
        if (line[i - 1] == separator)
            return i;
    return 0;
}

}  // namespace

QString break_lines(const QString& text, const QFontMetrics& metrics, int width)
{
    QStringList shown;
    for (QString line : text.split('\n')) {
        while (line_width(metrics, line) > width) {
            const int fits = fitting_length(line, metrics, width);
            if (fits >= line.size())
                break;  // one character wider than the line: nothing to break
            // A path breaks after a separator rather than inside a name with spaces, a sentence
            // after a space; a name longer than the whole line breaks where the line ends.
            int cut = last_break_after(line, fits, '/');
            if (cut == 0)
                cut = last_break_after(line, fits, ' ');
            if (cut == 0)
                cut = fits;
            shown << line.left(cut);
            line = line.mid(cut);
        }
        shown << line;
    }
    return shown.join('\n');
}

QLabel* add_popup_text(QWidget* popup, const QString& text, int characters, const char* name)
{
    // The lines keep inside the pop-up; a label wider than the whole pop-up is narrowed to that
    // room too (the error pop-up's 100 characters are about twice its width).
    const int room = popup->width() - 2 * kTextTop;
    const int width = text_width(characters) > popup->width() ? room : text_width(characters);
    auto* label = new QLabel(popup);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setText(break_lines(text, label->fontMetrics(), std::min(width, room)));
    label->setGeometry(kTextTop, kTextTop, width, label->sizeHint().height());

    const int needed = kTextTop + label->height() + kGapAboveOk + kOkFromBottom;
    if (needed > popup->height()) {
        const int height = needed;
        popup->setFixedSize(popup->width(), height);
        popup->move(centred(state.screen, popup->width(), height));
    }
    return label;
}

QPushButton* add_popup_ok(QWidget* popup, const char* name)
{
    auto* ok = new QPushButton("Ok", popup);
    ok->setObjectName(name);
    ok->move(315, popup->height() - kOkFromBottom);
    ok->adjustSize();
    return ok;
}

QWidget* make_popup(int width, int height, const QString& title, const char* icon,
                    const char* name)
{
    const QIcon image(load_image(icon));
    const QPoint at = centred(state.screen, width, height);

    // A dialog-type window of the main window: the window manager then knows it as transient for
    // the main window (WM_TRANSIENT_FOR) and keeps it above, where a click on the main window
    // would otherwise bury it. Not modal: the main window stays usable.
    auto* popup = new QWidget(state.window, Qt::Dialog);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setObjectName(name);
    popup->resize(width, height);
    popup->move(at);
    popup->setFixedSize(width, height);
    popup->setWindowTitle(title);
    popup->setWindowIcon(image);
    return popup;
}

void confirm(const QString& text)
{
    QWidget* popup = make_popup(400, 150, "Patch réussi!", "UI/happy.png", "confirm_popup");

    add_popup_text(popup, text, 50, "confirm_text");
    QPushButton* ok = add_popup_ok(popup, "confirm_ok");
    QObject::connect(ok, &QPushButton::clicked, popup, [popup] {
        busy::to_the_end([popup] {
            popup->close();
            credits();
        });
    });
    popup->show();
}

void credits()
{
    // Held until it is shown, so that an unreadable credits file leaves no hidden window behind.
    std::unique_ptr<QWidget> building(make_popup(500, 545, "Crédits", "UI/icon.png", "credits_popup"));
    const QString text = read_credits();
    QWidget* popup = building.get();

    auto* label = new QLabel(popup);
    label->setObjectName("credits_text");
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignCenter);
    label->setText(text);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor("#009"));
    label->setPalette(palette);
    label->move(20, 5);
    label->adjustSize();

    auto* ok = new QPushButton("Ok", popup);
    ok->setObjectName("credits_ok");
    ok->move(200, 515);
    ok->adjustSize();
    QObject::connect(ok, &QPushButton::clicked, popup, [popup] {
        busy::to_the_end([popup] {
            popup->close();
            state.io.playmusic("main");
        });
    });
    building.release()->show();
}

void creditsaction()
{
    credits();
    state.io.playmusic("credits");
}

}  // namespace app
