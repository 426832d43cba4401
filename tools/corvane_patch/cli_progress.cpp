#include "tools/corvane_patch/cli_progress.hpp"

#include <algorithm>

#include <sys/ioctl.h>
#include <unistd.h>

namespace tools {
namespace {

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
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20)
        return size.ws_col;
    return 80;
}

// At most `width` characters of UTF-8 text, cut between characters.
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

void draw(terminal_progress& bar)
{
    const std::size_t width = terminal_width();
    constexpr std::size_t kBar = 24;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - bar.start).count();
    std::string cells(kBar, ' ');
    if (bar.total > 0) {
        const std::size_t filled = std::size_t(std::min(bar.done, bar.total) * kBar / bar.total);
        std::fill(cells.begin(), cells.begin() + std::ptrdiff_t(filled), '#');
    } else {
        const std::size_t at = std::size_t(elapsed) % kBar;
        cells[at] = '#';
    }
    std::string line = "[" + cells + "] " + std::to_string(elapsed) + "s ";
    line += clip(bar.stage, width - 1 - std::min(width - 1, line.size()));
    write_err("\r\033[K" + line);
}

}  // namespace

terminal_progress::terminal_progress()
{
    shown = ::isatty(STDERR_FILENO) == 1;
    if (!shown)
        return;
    ticker = std::thread([this] {
        std::unique_lock<std::mutex> held(lock);
        while (!stopping) {
            draw(*this);
            wake.wait_for(held, std::chrono::milliseconds(500));
        }
    });
}

terminal_progress::~terminal_progress()
{
    end_progress(*this);
}

void show_progress(terminal_progress& bar, const std::string& stage, std::uint64_t done, std::uint64_t total)
{
    const std::lock_guard<std::mutex> held(bar.lock);
    bar.stage = stage;
    bar.done = done;
    bar.total = total;
    if (bar.shown && !bar.stopping)
        draw(bar);
}

void end_progress(terminal_progress& bar)
{
    {
        const std::lock_guard<std::mutex> held(bar.lock);
        if (bar.stopping)
            return;
        bar.stopping = true;
    }
    bar.wake.notify_all();
    if (bar.ticker.joinable())
        bar.ticker.join();
    if (bar.shown)
        write_err("\r\033[K");
}

}  // namespace tools
