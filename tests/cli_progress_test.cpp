// corvane-patch's progress bar: the line drawn for one moment of the work (percentage, MiB, speed,
// time left, fitted to the terminal's width), and when it is drawn and cleared, on a clock and a
// terminal of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/files/progress.hpp"
#include "tests/support/thread_refusal.hpp"
#include "tools/corvane_patch/cli_progress.hpp"

namespace {

using namespace std::chrono_literals;
using tools::progress_clock;

// Checks progress text by exact comparison, in two layers. The ProgressLine tests call the
// formatting functions directly with a view or an event and compare the returned string. The
// TerminalProgress tests pass events to a bar whose output is a fake_terminal, which records each
// write and hands back a clock that moves only when a test sets it. Since drawing depends on that
// clock, a test sets the time first, sends the event next, and then looks at the recorded writes.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each code point is one
// column: "é" is C3 A9, and only C3 is counted. Double-width characters would be counted as one.
std::size_t columns(const std::string& text)
{
    return std::size_t(std::count_if(text.begin(), text.end(),
                                     [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool has_control(const std::string& text)
{
    // The cast matters where char is signed: the bytes of an accented letter would be negative
    // there, and so pass for control characters below 0x20.
    return std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// Leaves index and count at their defaults; tests that need an "(n/m)" in the label set them on
// the returned event.
engine::progress event_of(engine::progress_stage stage, std::string name, std::uint64_t done = 0,
                          std::uint64_t total = 0)
{
    engine::progress event;
    event.stage = stage;
    event.name = std::move(name);
    event.bytes_done = done;
    event.bytes_total = total;
    return event;
}

TEST(ProgressLine, ShowsPercentMibSpeedAndTimeLeftFittedToTheWidth)
{
    // The view's fields, without its string: GCC 12's optimiser warns wrongly about a table of
    // strings inside structs inside structs.
    struct view_case {
        const char* label;
        std::uint64_t bytes_done;
        std::uint64_t bytes_total;
        progress_clock::duration elapsed;
    };
    struct line_case {
        const char* name;
        view_case view;
        // Terminal width given to progress_line; the expected text fills at most width - 1
        // columns.
        std::size_t width;
        std::string line;
    };
    const char* const game = "Patch du jeu de base...";
    // At 80 columns the label takes 23, the bar 15 with its brackets, the figures 38 and the
    // spaces between them 3, which makes 79. The bar then has 13 cells, and half of them, 6.5, is
    // drawn as 6. As the width shrinks, the bar narrows first, then the label is cut, then the bar
    // goes, and at 20 columns only the start of the figures is left. For the hours case, 10239 MiB
    // remain at 1 MiB/s, so 10239 s, or 2:50:39.
    const std::vector<line_case> cases = {
        {"half done after ten seconds", {game, 50 * kMiB, 100 * kMiB, 10s}, 100,
         std::string(game) + " [###############               ]  50% 50.0/100.0 MiB 5.0 MiB/s 0:10 left"},
        {"a narrower bar on 80 columns", {game, 50 * kMiB, 100 * kMiB, 10s}, 80,
         std::string(game) + " [######       ]  50% 50.0/100.0 MiB 5.0 MiB/s 0:10 left"},
        {"label cut before the bar goes", {game, 50 * kMiB, 100 * kMiB, 10s}, 70,
         "Patch du jeu de  [#####     ]  50% 50.0/100.0 MiB 5.0 MiB/s 0:10 left"},
        {"no bar when even a cut label leaves no room", {game, 50 * kMiB, 100 * kMiB, 10s}, 60,
         "Patch du jeu de bas  50% 50.0/100.0 MiB 5.0 MiB/s 0:10 left"},
        {"only the figures on a tiny terminal", {game, 50 * kMiB, 100 * kMiB, 10s}, 20, "50% 50.0/100.0 MiB "},
        {"nothing measured yet", {game, 0, 100 * kMiB, 0s}, 80,
         std::string(game) + " [              ]   0% 0.0/100.0 MiB -- MiB/s --:-- left"},
        {"never 100% before the end", {"Copie", 999, 1000, 1s}, 60,
         "Copie [############# ]  99% 0.0/0.0 MiB 0.0 MiB/s 0:00 left"},
        {"done", {"Copie", 3 * kMiB, 3 * kMiB, 2s}, 60,
         "Copie [##############] 100% 3.0/3.0 MiB 1.5 MiB/s 0:00 left"},
        {"more done than the total counts as done", {"Copie", 9 * kMiB, 3 * kMiB, 2s}, 60,
         "Copie [##############] 100% 3.0/3.0 MiB 1.5 MiB/s 0:00 left"},
        {"hours left", {"Copie", kMiB, 10240 * kMiB, 1s}, 70,
         "Copie [                 ]   0% 1.0/10240.0 MiB 1.0 MiB/s 2:50:39 left"},
        {"no byte total: the stage and the elapsed time", {"Copie des fichiers...", 0, 0, 65s}, 80,
         "Copie des fichiers...  1:05"},
        {"no byte total, narrow", {"Copie des fichiers...", 0, 0, 3725s}, 16, "Copie   1:02:05"},
        {"a line break and an escape in a name", {"Patch de a\nb\033[2J.bin...", 0, 0, 0s}, 80,
         "Patch de a?b?[2J.bin...  0:00"},
        {"a name that is not UTF-8", {"Patch de \xff.bin...", 0, 0, 0s}, 80, "Patch de \\xff.bin...  0:00"},
        {"accents count one column each", {"Vérification de jeu.cia...", 0, 0, 0s}, 15, "Vérifica  0:00"},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.name);
        const tools::progress_view view{c.view.label, c.view.bytes_done, c.view.bytes_total, c.view.elapsed};
        const std::string line = tools::progress_line(view, c.width);
        EXPECT_EQ(line, c.line);
        // No width in the table is 0, so the unsigned subtraction cannot wrap.
        EXPECT_LE(columns(line), c.width - 1);
    }
}

// Sweeps the widths instead of picking a few, because the layout changes form at several of them.
// The views add multi-byte letters at every possible cut, a tab and a carriage return in the
// label, an empty label, and finished work with no time elapsed, where a speed has nothing to be
// divided by.
TEST(ProgressLine, NeverWiderThanTheTerminalNorHoldingControlCharacters)
{
    const std::vector<tools::progress_view> views = {
        {"Patch de texte/dialogue très long nom de fichier \xc3\xa9t\xc3\xa9.bin (12/300)...", 7 * kMiB, 9 * kMiB, 3s},
        {"Vérification de jeu.cia...", 0, 0, 12s},
        {"x\ty\r", 5, 10, 100h},
        {"", 1, 1, 0s},
    };
    for (const tools::progress_view& view : views)
        for (std::size_t width = 0; width <= 140; ++width) {
            SCOPED_TRACE(view.label + " at " + std::to_string(width));
            const std::string line = tools::progress_line(view, width);
            // Width 0 is handled apart, since 0 - 1 would wrap to a huge unsigned limit and the
            // check would pass for any line.
            EXPECT_LE(columns(line), width > 0 ? width - 1 : 0);
            EXPECT_FALSE(has_control(line));
        }
}

TEST(ProgressLine, EachStageInItsOwnWords)
{
    engine::progress entry = event_of(engine::progress_stage::patching_file, "ui/font.bin", kMiB, 4 * kMiB);
    // The index counts from zero and the label from one, so 1 of 3 reads "(2/3)".
    entry.index = 1;
    entry.count = 3;
    const struct {
        engine::progress event;
        std::string label;
    } cases[] = {
        {event_of(engine::progress_stage::digest, "/home/léa/jeux/jeu de base.cia"), "Vérification de jeu de base.cia..."},
        {event_of(engine::progress_stage::rebuild_game, "/j/jeu.cia"), "Patch du jeu de base..."},
        {event_of(engine::progress_stage::rebuild_dlc, "/j/dlc.cia"), "Patch du DLC..."},
        {event_of(engine::progress_stage::copying, "/steam/Veldr"), "Copie des fichiers..."},
        {event_of(engine::progress_stage::reading_patch, "/p.qzpatch"), "Extraction des données du patch..."},
        {entry, "Patch de ui/font.bin (2/3)..."},
        {event_of(engine::progress_stage::cleaning, "/steam/.VELDRFRPATCH.12-ab.part"),
         "Nettoyage d'une copie interrompue : /steam/.VELDRFRPATCH.12-ab.part"},
        {event_of(engine::progress_stage::left_behind, "/steam/.VELDRFRPATCH.13-ac.part"),
         "Copie interrompue laissée en place (elle n'a pas pu être supprimée) : /steam/.VELDRFRPATCH.13-ac.part"},
        {event_of(engine::progress_stage::done, ""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tools::stage_label(c.event), c.label);
    }
    // 1 MiB in 2 s is 0.5 MiB/s, and the 3 MiB left need 6 s. A quarter of the 30 cells is 7.5,
    // drawn as 7.
    EXPECT_EQ(tools::event_line(entry, 2s, 100),
              "Patch de ui/font.bin (2/3)... [#######                       ]  25% 1.0/4.0 MiB 0.5 MiB/s 0:06 left");
}

// A terminal and a clock that the test moves by hand.
struct fake_terminal {
    std::vector<std::string> writes;
    progress_clock::time_point now{};

    // The callbacks hold a pointer to this object, so it must stay in place and outlive the bar
    // that uses them; the tests declare it before the bar for that reason.
    tools::progress_output output(bool drawn = true)
    {
        tools::progress_output out;
        out.drawn = drawn;
        out.write = [this](const std::string& text) { writes.push_back(text); };
        out.now = [this] { return now; };
        out.width = [] { return std::size_t(100); };
        // With no redrawing thread, writes come only from the test's own calls. The counts are
        // then exact, and neither the vector nor the clock needs a lock.
        out.ticking = false;
        return out;
    }
};

TEST(TerminalProgress, RedrawsOneLineAtMostTenTimesASecondAndClearsItAtTheEnd)
{
    // The bar lives in an inner scope so that its destructor has run before the clears are
    // counted.
    fake_terminal term;
    {
        tools::terminal_progress bar(term.output());
        // A second of events, one a millisecond.
        for (std::uint64_t ms = 0; ms < 1000; ++ms) {
            term.now = progress_clock::time_point(std::chrono::milliseconds(ms));
            tools::show_event(bar, event_of(engine::progress_stage::rebuild_game, "jeu.cia", ms * kMiB, 1000 * kMiB));
        }
        // The draws fall at 0, 100, ... 900 ms; the events in between write nothing.
        EXPECT_EQ(term.writes.size(), 10u);
        for (const std::string& w : term.writes) {
            // The carriage return goes back to the start of the line, and the closing escape
            // erases what a longer earlier line left on the right. A newline would leave a trail
            // of old lines.
            EXPECT_EQ(w.front(), '\r');
            EXPECT_EQ(w.substr(w.size() - 3), "\033[K");
            EXPECT_EQ(w.find('\n'), std::string::npos);
        }
        // The last draw is the one at 900 ms: 900 MiB in 0.9 s is 1000 MiB/s, and the remaining
        // 100 MiB need 0.1 s, shown as 0:00.
        EXPECT_NE(term.writes.back().find("90% 900.0/1000.0 MiB 1000.0 MiB/s 0:00 left"), std::string::npos)
            << term.writes.back();
        tools::end_progress(bar);
        EXPECT_EQ(term.writes.back(), "\r\033[K");
        const std::size_t ended = term.writes.size();
        // An hour is far beyond the redraw interval, so the silence that follows comes from the
        // bar having ended, not from the rate limit.
        term.now += 1h;
        tools::show_event(bar, event_of(engine::progress_stage::rebuild_dlc, "dlc.cia"));
        EXPECT_EQ(term.writes.size(), ended);
    }  // the destructor clears no second time
    EXPECT_EQ(std::count(term.writes.begin(), term.writes.end(), "\r\033[K"), 1);
}

// A redrawing thread that the system refuses is no failure: the line is drawn at the events.
TEST(TerminalProgress, WithoutAThreadTheLineIsDrawnAtTheEvents)
{
    fake_terminal term;
    // Must be in place before the bar is built, because the ticker is checked right after
    // construction.
    const testing_support::thread_refusal refusal(0);
    tools::progress_output out = term.output();
    out.ticking = true;
    {
        tools::terminal_progress bar(out);
        EXPECT_FALSE(bar.ticker.joinable());
        tools::show_event(bar, event_of(engine::progress_stage::rebuild_game, "jeu.cia", kMiB, 4 * kMiB));
        // Fatal on failure, since back() on an empty vector is undefined.
        ASSERT_EQ(term.writes.size(), 1u);
        EXPECT_NE(term.writes.back().find("25%"), std::string::npos) << term.writes.back();
        tools::end_progress(bar);
    }
    EXPECT_EQ(term.writes.back(), "\r\033[K");
}

TEST(TerminalProgress, EachStageHasItsOwnClock)
{
    fake_terminal term;
    tools::terminal_progress bar(term.output());
    tools::show_event(bar, event_of(engine::progress_stage::copying, "/steam/Veldr"));
    // If the clock ran on across stages, the next line would show 0:40 instead of 0:00.
    term.now += 40s;
    engine::progress entry = event_of(engine::progress_stage::patching_file, "a.bin");
    entry.count = 2;
    tools::show_event(bar, entry);
    term.now += 65s;
    tools::show_event(bar, entry);  // the same stage, later
    ASSERT_EQ(term.writes.size(), 3u);
    EXPECT_EQ(term.writes[0], "\rCopie des fichiers...  0:00\033[K");
    EXPECT_EQ(term.writes[1], "\rPatch de a.bin (1/2)...  0:00\033[K");
    EXPECT_EQ(term.writes[2], "\rPatch de a.bin (1/2)...  1:05\033[K");
    // The patch making's stages count steps, not bytes.
    term.now += 1s;
    // Here the step is printed as given, 3 as "3/7", unlike the zero-based index of a patched
    // file. The new label also starts its time again at 0:00.
    tools::show_progress(bar, "comparing voix.bin", 3, 7);
    EXPECT_EQ(term.writes.back(), "\rcomparing voix.bin (3/7)  0:00\033[K");
}

TEST(TerminalProgress, QuietOrNotATerminalWritesNothing)
{
    fake_terminal term;
    {
        tools::terminal_progress bar(term.output(false));
        for (int i = 0; i < 5; ++i) {
            // A full second between events rules out the rate limit as the reason for the silence.
            term.now += 1s;
            tools::show_event(bar, event_of(engine::progress_stage::digest, "jeu.cia", 1, 2));
            tools::show_progress(bar, "comparing", 1, 2);
        }
    }
    // Checked after the bar is destroyed, so a clear written by the destructor would be caught
    // too.
    EXPECT_TRUE(term.writes.empty());
    // Not drawn, nothing to clear either.
    EXPECT_FALSE(tools::terminal_output(true).drawn);
}

// Removing what an interrupted run left is said on a line of its own, over the bar or without one.
TEST(TerminalProgress, CleaningIsALineOfItsOwnEvenWhenQuiet)
{
    for (const bool drawn : {true, false}) {
        SCOPED_TRACE(drawn);
        fake_terminal term;
        tools::terminal_progress bar(term.output(drawn));
        tools::show_event(bar, event_of(engine::progress_stage::copying, "/steam/Veldr"));
        // Sent at the same instant as the first draw, so it also shows that this message is not
        // held back by the rate limit.
        tools::show_event(bar, event_of(engine::progress_stage::cleaning, "/steam/.VELDRFRPATCH.7-c.part"));
        term.now += 1s;
        tools::show_event(bar, event_of(engine::progress_stage::copying, "/steam/Veldr"));
        const std::string line = "Nettoyage d'une copie interrompue : /steam/.VELDRFRPATCH.7-c.part\n";
        if (drawn) {
            ASSERT_EQ(term.writes.size(), 3u);
            // The clear and the message arrive in a single write, and the newline keeps the
            // message on screen when the bar is drawn again. The 0:01 in the next write shows that
            // the copying stage kept its clock through the interruption.
            EXPECT_EQ(term.writes[1], "\r\033[K" + line);
            EXPECT_EQ(term.writes[2], "\rCopie des fichiers...  0:01\033[K");  // drawn again below
        } else {
            // Without a bar the message goes out alone, with no control codes before it.
            EXPECT_EQ(term.writes, std::vector<std::string>{line});
        }
    }
}

}  // namespace
