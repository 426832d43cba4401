#include "tools/corvane_patch/cli_progress.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <sys/ioctl.h>
#include <unistd.h>

#include "engine/files/text.hpp"
#include "engine/files/thread_count.hpp"

namespace tools {
namespace {

using namespace std::chrono_literals;

// Ten drawings a second at most: more would only cost the terminal time.
constexpr progress_clock::duration kRedrawEvery = 100ms;
constexpr std::size_t kMostCells = 30;
constexpr std::size_t kFewestCells = 10;
// A label is cut to this before the bar is given up.
constexpr std::size_t kShortestLabel = 16;
constexpr double kMiB = 1024.0 * 1024.0;

// Columns that UTF-8 text takes, one per character.
std::size_t columns(const std::string& text)
{
    return std::size_t(std::count_if(text.begin(), text.end(),
                                     [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// At most `width` columns of UTF-8 text, cut between characters.
std::string clip(const std::string& text, std::size_t width)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (chars == width)
            return text.substr(0, i);
        ++chars;
    }
    return text;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// m:ss, or h:mm:ss from an hour on; 99:59:59 at most.
std::string clock_text(double seconds)
{
    auto total = static_cast<std::uint64_t>(std::min(std::max(seconds, 0.0), 99.0 * 3600 + 59 * 60 + 59));
    const std::uint64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
    char text[32];
    if (h > 0)
        std::snprintf(text, sizeof text, "%u:%02u:%02u", unsigned(h), unsigned(m), unsigned(s));
    else
        std::snprintf(text, sizeof text, "%u:%02u", unsigned(m), unsigned(s));
    return text;
}

double seconds_of(progress_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void write_err(const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
        if (n <= 0)
            return;  // a bar that cannot be drawn is no failure
        at += std::size_t(n);
    }
}

std::size_t terminal_width()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// Draws the bar when the last drawing is old enough; called with the lock held.
void draw_when_due(terminal_progress& bar, progress_clock::time_point now)
{
    if (!bar.out.drawn || bar.ended || bar.view.label.empty())
        return;
    if (bar.drawn_once && now - bar.last_drawing < kRedrawEvery)
        return;
    progress_view view = bar.view;
    view.elapsed = now - bar.stage_start;
    const std::string line = progress_line(view, bar.out.width());
    bar.last_drawing = now;
    if (bar.drawn_once && line == bar.last_line)
        return;
    // Back to the start of the line, the new text, then the rest of a longer old one cleared.
    bar.out.write("\r" + line + "\033[K");
    bar.drawn_once = true;
    bar.last_line = line;
}

void update(terminal_progress& bar, std::string label, std::uint64_t done, std::uint64_t total)
{
    const std::lock_guard<std::mutex> held(bar.lock);
    if (!bar.out.drawn || bar.ended)
        return;
    const progress_clock::time_point now = bar.out.now();
    if (label != bar.view.label)
        bar.stage_start = now;
    bar.view.label = std::move(label);
    bar.view.bytes_done = done;
    bar.view.bytes_total = total;
    draw_when_due(bar, now);
}

}  // namespace

std::string stage_label(const engine::progress& event)
{
    switch (event.stage) {
    case engine::progress_stage::digest:
        return "Vérification de " + std::filesystem::path(event.name).filename().string() + "...";
    case engine::progress_stage::rebuild_game:
        return "Patch du jeu de base...";
    case engine::progress_stage::rebuild_dlc:
        return "Patch du DLC...";
    case engine::progress_stage::copying:
        return "Copie des fichiers...";
    case engine::progress_stage::reading_patch:
        return "Extraction des données du patch...";
    case engine::progress_stage::patching_file:
        return "Patch de " + event.name + " (" + std::to_string(event.index + 1) + "/" +
               std::to_string(event.count) + ")...";
    case engine::progress_stage::cleaning:
        return "Nettoyage d'une copie interrompue : " + event.name;
    case engine::progress_stage::left_behind:
        return "Copie interrompue laissée en place (elle n'a pas pu être supprimée) : " + event.name;
    case engine::progress_stage::done:
        break;
    }
    return {};
}

std::string progress_line(const progress_view& view, std::size_t width)
{
    const std::size_t room = width > 1 ? width - 1 : 0;
    const std::string label = engine::printable_line(view.label);
    const std::size_t label_columns = columns(label);
    const double seconds = seconds_of(view.elapsed);
    if (view.bytes_total == 0) {
        const std::string elapsed = "  " + clock_text(seconds);
        if (elapsed.size() >= room)
            return clip(clock_text(seconds), room);
        return clip(label, room - elapsed.size()) + elapsed;
    }

    const std::uint64_t done = std::min(view.bytes_done, view.bytes_total);
    const double part = double(done) / double(view.bytes_total);
    std::string figures = std::to_string(unsigned(part * 100)) + "%";
    figures.insert(0, 4 - figures.size(), ' ');
    figures += ' ';
    figures += fixed(double(done) / kMiB, 1);
    figures += '/';
    figures += fixed(double(view.bytes_total) / kMiB, 1);
    figures += " MiB ";
    // A speed needs some bytes over some time; before that, none is made up.
    if (done > 0 && seconds >= 0.05) {
        const double rate = double(done) / seconds;
        figures += fixed(rate / kMiB, 1) + " MiB/s " + clock_text(double(view.bytes_total - done) / rate) + " left";
    } else {
        figures += "-- MiB/s --:-- left";
    }

    // The bar takes the room that the label leaves, up to its widest; the label is cut down to
    // a few words before the bar goes.
    const std::size_t frame = 4;  // "[", "] " and the space after the label
    std::size_t cells = 0;
    std::size_t label_room = 0;
    if (room >= figures.size() + frame + kFewestCells) {
        const std::size_t spare = room - figures.size() - frame;
        cells = std::min(kMostCells, spare - std::min(spare, label_columns));
        if (cells < kFewestCells && spare - kFewestCells >= std::min(label_columns, kShortestLabel))
            cells = kFewestCells;
        if (cells < kFewestCells)
            cells = 0;
        label_room = spare - cells;
    }
    if (cells == 0) {
        if (figures.size() + 1 >= room)
            return clip(figures.substr(figures.find_first_not_of(' ')), room);
        label_room = room - figures.size() - 1;
    }
    std::string line = clip(label, label_room) + " ";
    if (cells > 0) {
        const auto filled = std::size_t(part * double(cells));
        line += '[';
        line.append(filled, '#');
        line.append(cells - filled, ' ');
        line += "] ";
    }
    return line + figures;
}

std::string event_line(const engine::progress& event, progress_clock::duration elapsed, std::size_t width)
{
    return progress_line({stage_label(event), event.bytes_done, event.bytes_total, elapsed}, width);
}

progress_output terminal_output(bool quiet)
{
    progress_output out;
    out.drawn = !quiet && ::isatty(STDERR_FILENO) == 1;
    out.write = write_err;
    out.now = [] { return progress_clock::now(); };
    out.width = terminal_width;
    return out;
}

terminal_progress::terminal_progress(progress_output output) : out(std::move(output))
{
    if (!out.drawn || !out.ticking)
        return;
    // Without a thread to spare, the line is redrawn at the events alone.
    (void)engine::start_thread(ticker, [this](std::stop_token stop) {
        std::unique_lock<std::mutex> held(lock);
        while (!stop.stop_requested()) {
            wake.wait_for(held, stop, kRedrawEvery, [] { return false; });
            if (!stop.stop_requested())
                draw_when_due(*this, out.now());
        }
    });
}

terminal_progress::~terminal_progress()
{
    end_progress(*this);
}

void show_event(terminal_progress& bar, const engine::progress& event)
{
    if (event.stage == engine::progress_stage::done)
        return;
    // Removing what an interrupted run left is told on a line of its own, bar or no bar.
    if (event.stage == engine::progress_stage::cleaning || event.stage == engine::progress_stage::left_behind) {
        const std::lock_guard<std::mutex> held(bar.lock);
        bar.out.write(std::string(bar.drawn_once ? "\r\033[K" : "") + engine::printable_line(stage_label(event)) + "\n");
        bar.last_line.clear();  // the bar is drawn again on the line below
        return;
    }
    update(bar, stage_label(event), event.bytes_done, event.bytes_total);
}

void show_progress(terminal_progress& bar, const std::string& stage, std::uint64_t done, std::uint64_t total)
{
    std::string label = stage;
    if (total > 0)
        label += " (" + std::to_string(std::min(done, total)) + "/" + std::to_string(total) + ")";
    update(bar, std::move(label), 0, 0);
}

void end_progress(terminal_progress& bar)
{
    {
        const std::lock_guard<std::mutex> held(bar.lock);
        if (bar.ended)
            return;
        bar.ended = true;
    }
    if (bar.ticker.joinable()) {
        bar.ticker.request_stop();
        bar.ticker.join();
    }
    if (bar.drawn_once)
        bar.out.write("\r\033[K");
}

}  // namespace tools
