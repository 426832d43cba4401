// The apply action, the success pop-up and the credits pop-up.
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStringDecoder>
#include <QWidget>

#include "app/busy.hpp"
#include "app/handlers.hpp"
#include "app/outcome_display.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "engine/bytes.hpp"
#include "engine/patch_kind.hpp"
#include "flow/apply_flow.hpp"
#include "flow/outcome_texts.hpp"

namespace app {
namespace {

// The apply request from the window's state, taken before the work starts.
flow::apply_request request_from_state()
{
    flow::apply_request request;
    request.kind = state.VERSION;
    request.patchpath = to_path(state.patchpath.value);
    request.gamepath = to_path(state.gamepath.value);
    request.dlcpath = to_path(state.dlcpath.value);
    request.applypath = to_path(state.applypath.value);
    request.key = state.settings.patch_key;
    request.iv = state.settings.patch_iv;
    return request;
}

void apply_steps()
{
    state.io.haltmusic();
    state.io.playsound("prendca");

    const flow::catalogue texts = flow_catalogue();
    const flow::apply_request request = request_from_state();
    const flow::apply_outcome outcome = busy::run([&] {
        return flow::apply(request, texts, [](const engine::progress& event) {
            if (const std::optional<QString> text = avancement_text(event))
                busy::post([text = *text] { settext(state.avancement, text); });
        });
    });
    // The engine names the Steam output folder before anything can fail; the window shows that
    // name whether the work succeeded or not.
    if (outcome.steam.ran)
        settext(state.applypath, to_text(outcome.steam.applypath));

    const flow::apply_report shown = flow::report_apply(outcome, texts);
    for (const flow::report& failed : shown.failed_steps)
        present(failed);
    if (!shown.kind_line)
        return;
    std::cout << engine::kind_name(state.VERSION) << '\n' << std::flush;
    if (shown.closing)
        present(*shown.closing);
}

// A pop-up window of the main window: fixed size at its centred place, its own title and icon,
// destroyed when closed in any way.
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

void applypatch()
{
    busy::to_the_end(apply_steps);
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
        popup->close();
        busy::to_the_end(credits);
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
        popup->close();
        busy::to_the_end([] { state.io.playmusic("main"); });
    });
    building.release()->show();
}

void creditsaction()
{
    busy::to_the_end([] {
        credits();
        state.io.playmusic("credits");
    });
}

}  // namespace app
