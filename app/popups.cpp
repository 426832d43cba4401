#include "app/popups.hpp"

#include <memory>
#include <stdexcept>

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStringDecoder>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "app/window.hpp"
#include "engine/bytes.hpp"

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

}  // namespace

QWidget* make_popup(int width, int height, const QString& title, const char* icon,
                    const char* name)
{
    const QIcon image(load_image(icon));
    const QPoint at = centred(state.screen, width, height);

    auto* popup = new QWidget(state.window, Qt::Window);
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

    auto* label = new QLabel(popup);
    label->setObjectName("confirm_text");
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setText(text);
    label->setGeometry(5, 5, text_width(50), label->sizeHint().height());

    auto* ok = new QPushButton("Ok", popup);
    ok->setObjectName("confirm_ok");
    ok->move(315, 120);
    ok->adjustSize();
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
