#include "engine/files/byte_source.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fcntl.h>

#include "engine/files/read_at.hpp"

namespace engine {
namespace {

// A window starts at a multiple of this below the first byte asked for, so that a short jump
// back still finds its bytes, and a view (kSourceViewMax at most) always fits in one window.
constexpr std::uint64_t kWindowAlign = std::uint64_t(256) << 10;
static_assert(kWindowAlign + kSourceViewMax <= kSourceWindow);

// A delta's entries alternate long runs, read forward, with matches of a few bytes anywhere in the
// old file. A short view away from the last one is read alone, so that it costs one small read,
// not a window; a view near the last one's end, or a long one, starts a window.
constexpr std::uint64_t kAloneMax = std::uint64_t(64) << 10;
constexpr std::uint64_t kNear = std::uint64_t(64) << 10;

struct window {
    bytes data;                // the file's bytes [from, from + data.size()) of the range
    std::uint64_t from = 0;
    std::uint64_t used = 0;    // when it last served a view: the least recent one is loaded again
};

struct file_windows {
    int fd = -1;
    std::uint64_t offset = 0;  // of the range in the file
    std::uint64_t size = 0;
    std::string named;         // "CIA file /home/lea/jeu.cia"
    std::filesystem::path file;  // the file itself, the cause of a failed read
    std::array<window, kSourceWindows> windows;
    bytes alone;               // a short view read by itself
    std::uint64_t last_end = 0;  // where the last view ended
    std::uint64_t clock = 0;
    std::uint64_t advised_to = 0;  // range bytes before this were told to the kernel already

    // Reads the range bytes [from, from + n) into `out`; gives how many there were before the file
    // ended.
    std::uint64_t read(std::uint8_t* out, std::uint64_t from, std::uint64_t n) const
    {
        std::uint64_t got = 0;
        if (const int err = read_at(fd, offset + from, out, n, got))
            fail({failure_kind::unreadable, file}, "cannot read " + named + ": " + errno_text(err));
        return got;
    }

    [[noreturn]] void cut_short(std::uint64_t end) const
    {
        fail({failure_kind::input_changed, file},
             named + " was cut short while it was read (it ends at byte " + std::to_string(offset + end) +
             ", the bytes wanted run to byte " + std::to_string(offset + size) + ")");
    }

    const std::uint8_t* view(std::uint64_t at, std::uint64_t n)
    {
        ++clock;
        const std::uint64_t previous_end = last_end;
        last_end = at + n;
        window* oldest = &windows[0];
        for (window& w : windows) {
            if (at >= w.from && at + n <= w.from + w.data.size()) {
                w.used = clock;
                return w.data.data() + (at - w.from);
            }
            if (w.used < oldest->used)
                oldest = &w;
        }
        const bool near = at + kNear >= previous_end && at <= previous_end + kNear;
        if (n <= kAloneMax && !near) {
            if (alone.capacity() == 0)
                alone.reserve(kAloneMax);
            alone.resize(n);
            const std::uint64_t got = read(alone.data(), at, n);
            if (got < n)
                cut_short(at + got);
            return alone.data();
        }
        window& w = *oldest;
        const std::uint64_t from = at - at % kWindowAlign;
        const std::uint64_t length = std::min(kSourceWindow, size - from);
        // The same buffer every time: no fresh pages to fault in, nothing given back.
        if (w.data.capacity() == 0)
            w.data.reserve(std::min(kSourceWindow, size));
        w.used = clock;
        w.from = from;
        w.data.resize(length);
        std::uint64_t got = 0;
        try {
            got = read(w.data.data(), from, length);
        } catch (...) {
            w.data.clear();  // holds nothing after a failed read
            throw;
        }
        w.data.resize(got);
        if (from + got < at + n) {
            w.data.clear();
            cut_short(from + got);
        }
        // The window after this one, fetched by the kernel while this one is used.
        const std::uint64_t next = from + length;
        if (next < size && next + kSourceWindow > advised_to) {
            const std::uint64_t ahead = std::min(size - next, 4 * kSourceWindow);
            (void)::posix_fadvise(fd, off_t(offset + next), off_t(ahead), POSIX_FADV_WILLNEED);
            advised_to = next + ahead;
        }
        return w.data.data() + (at - from);
    }
};

}  // namespace

byte_source memory_source(byte_view data)
{
    byte_source source;
    source.size = data.size();
    source.view = [data](std::uint64_t offset, std::uint64_t) { return data.data() + offset; };
    return source;
}

byte_source file_source(int fd, std::uint64_t offset, std::uint64_t size, const std::filesystem::path& file,
                        const std::string& what)
{
    const auto state = std::make_shared<file_windows>();
    state->fd = fd;
    state->offset = offset;
    state->size = size;
    state->named = (what.empty() ? "" : what + " ") + file.string();
    state->file = file;
    byte_source source;
    source.size = size;
    source.view = [state](std::uint64_t at, std::uint64_t n) { return state->view(at, n); };
    return source;
}

}  // namespace engine
