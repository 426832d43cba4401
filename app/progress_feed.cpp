#include "app/progress_feed.hpp"

#include <cstdio>
#include <utility>

#include <QProgressBar>

#include "app/busy.hpp"
#include "app/outcome_display.hpp"
#include "app/state.hpp"

namespace app {
namespace {

constexpr int kRedrawEveryMs = 100;  // at most ten redraws a second
// Where the bar lies: below the logo (20, 20, 360 x 200), above the patch row's label (y 250).
constexpr int kBarX = 20, kBarY = 225, kBarWidth = 360, kBarHeight = 20;
// A progress bar counts in ints: bytes are shown in these steps.
constexpr int kBarSteps = 1000;

// MiB, with a tenth when the whole is under 10 MiB.
QString mib(std::uint64_t bytes, std::uint64_t whole)
{
    return QString::number(double(bytes) / double(1 << 20), 'f', whole < (std::uint64_t(10) << 20) ? 1 : 0);
}

QString duration_text(std::uint64_t seconds)
{
    if (seconds < 60)
        return QString::number(seconds) + " s";
    if (seconds < 3600)
        return QString::number(seconds / 60) + " min " + QString("%1").arg(seconds % 60, 2, 10, QChar('0')) + " s";
    return QString::number(seconds / 3600) + " h " + QString("%1").arg(seconds / 60 % 60, 2, 10, QChar('0')) + " min";
}

}  // namespace

QString progress_text(std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::duration elapsed)
{
    if (total == 0)
        return {};
    if (done > total)
        done = total;
    const int percent = int(done * 100 / total);
    QString text = QString::number(percent) + " % — " + mib(done, total) + " / " + mib(total, total) + " Mio";
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // The speed is known once a second of work has made some bytes.
    if (seconds >= 1.0 && done > 0 && done < total) {
        const double left = double(total - done) / (double(done) / seconds);
        text += " — " + duration_text(std::uint64_t(left + 0.5)) + " restantes";
    }
    return text;
}

void build_progress_bar()
{
    auto* bar = new QProgressBar(state.window);
    bar->setObjectName("progress_bar");
    bar->setGeometry(kBarX, kBarY, kBarWidth, kBarHeight);
    bar->setTextVisible(true);
    bar->setAlignment(Qt::AlignCenter);
    bar->hide();
    state.progress_bar = bar;
}

progress_feed::progress_feed()
{
    timer.setInterval(kRedrawEveryMs);
    QObject::connect(&timer, &QTimer::timeout, [this] { redraw(); });
    timer.start();
}

progress_feed::~progress_feed()
{
    timer.stop();
    // What the work told last stays in the label; the bar goes with the work.
    std::optional<QString> text;
    {
        const std::lock_guard<std::mutex> held(lock);
        text = std::move(label);
        label.reset();
    }
    if (text)
        settext(state.avancement, *text);
    if (state.progress_bar != nullptr)
        state.progress_bar->hide();
}

engine::progress_callback progress_feed::events()
{
    return [this](const engine::progress& event) {
        if (busy::stop_requested())
            throw engine::work_stopped{};
        const std::optional<QString> text = avancement_text(event);
        const std::lock_guard<std::mutex> held(lock);
        // A stage's clock starts with its first event, for the speed and the time left.
        if (!started || event.bytes_done == 0 || event.stage != stage || event.index != stage_index) {
            started = true;
            stage = event.stage;
            stage_index = event.index;
            stage_start = std::chrono::steady_clock::now();
        }
        latest = event;
        if (text)
            label = *text;
    };
}

void progress_feed::redraw()
{
    std::optional<engine::progress> event;
    std::optional<QString> text;
    std::chrono::steady_clock::time_point began;
    {
        const std::lock_guard<std::mutex> held(lock);
        began = stage_start;
        event = std::move(latest);
        text = std::move(label);
        latest.reset();
        label.reset();
    }
    if (text)
        settext(state.avancement, *text);
    QProgressBar* bar = state.progress_bar;
    if (bar == nullptr)
        return;
    if (event) {
        if (event->bytes_total == 0) {
            // A stage that counts no bytes: the bar only says that work goes on.
            bar->setRange(0, 0);
            bar->setFormat(QString());
        } else {
            const std::uint64_t done = std::min(event->bytes_done, event->bytes_total);
            bar->setRange(0, kBarSteps);
            bar->setValue(int(done * kBarSteps / event->bytes_total));
            bar->setFormat(progress_text(done, event->bytes_total, std::chrono::steady_clock::now() - began));
        }
    } else if (!bar->isVisible()) {
        // Nothing told yet: the work goes on all the same.
        bar->setRange(0, 0);
        bar->setFormat(QString());
    }
    bar->show();
}

}  // namespace app
