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
#include "app/startup.hpp"
#include "app/state.hpp"
#include "engine/bytes.hpp"
#include "engine/patch_kind.hpp"
#include "engine/rebuild.hpp"
#include "engine/steam.hpp"

namespace app {
namespace {

// The inputs of one 3DS rebuild, taken from the window's state before the work starts.
engine::ds_job ds_job_for(const observable& cia, const char* outname_key)
{
    engine::ds_job job;
    job.patchpath = to_path(state.patchpath.value);
    job.ciapath = to_path(cia.value);
    job.applypath = to_path(state.applypath.value);
    job.outname = msg(outname_key).toStdString();
    job.key = state.settings.patch_key;
    job.iv = state.settings.patch_iv;
    return job;
}

engine::steam_result run_patchsteam()
{
    const std::filesystem::path game = to_path(state.gamepath.value);
    const std::filesystem::path patch = to_path(state.patchpath.value);
    std::filesystem::path output = to_path(state.applypath.value);
    // The engine names the output folder before anything can fail; the window shows that name
    // whether the work succeeds or not.
    struct show_output {
        const std::filesystem::path& output;
        ~show_output() { settext(state.applypath, to_text(output)); }
    } shown{output};
    return busy::run([&] {
        return engine::patchsteam(game, patch, output, [](const std::string& text) {
            busy::post([text = QString::fromStdString(text)] { settext(state.avancement, text); });
        });
    });
}

void report_failure(const char* key)
{
    state.io.playsound("objection");
    state.io.queuemusic("main");
    error(msg(key));
}

void apply_steps()
{
    state.io.haltmusic();
    state.io.playsound("prendca");

    std::optional<engine::steam_result> steam;
    if (!state.gamepath.value.isEmpty()) {
        try {
            if (state.VERSION == engine::patch_kind::ds) {
                const engine::ds_job job = ds_job_for(state.gamepath, "gamename");
                busy::run([&] { engine::patchgame(job); });
            } else if (state.VERSION == engine::patch_kind::steam) {
                steam = run_patchsteam();
            }
        } catch (...) {
            report_failure("unknowngamepatcherror");
        }
    }

    if (!state.dlcpath.value.isEmpty()) {
        try {
            if (state.VERSION == engine::patch_kind::ds) {
                const engine::ds_job job = ds_job_for(state.dlcpath, "dlcname");
                busy::run([&] { engine::patchdlc(job); });
            }
        } catch (...) {
            report_failure("unknowndlcpatcherror");
            return;
        }
    }

    std::cout << engine::kind_name(state.VERSION) << '\n' << std::flush;

    if (state.VERSION == engine::patch_kind::ds) {
        state.io.playmusic("applied");
        confirm(msg("patchconfirm"));
    } else if (!steam) {
        // The error pop-up of the failed step is the whole report.
    } else if (steam->count == -1 && steam->success == -1) {
        state.io.playsound("objection");
        state.io.queuemusic("main");
        error("Le dossier\n" + state.applypath.value + "\n" + msg("steamfolderexisterror"));
    } else if (steam->count != steam->success) {
        state.io.playsound("objection");
        state.io.queuemusic("main");
        error("Seuls " + QString::number(steam->success) + "/" + QString::number(steam->count) + " " +
              msg("steampatchwarning"));
    } else {
        state.io.playmusic("applied");
        confirm(msg("patchconfirmsteam"));
    }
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
