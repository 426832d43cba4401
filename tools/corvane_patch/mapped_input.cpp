#include "tools/corvane_patch/mapped_input.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/files/text.hpp"
#include "engine/files/unique_fd.hpp"

namespace tools {
namespace {

std::string changed_text(const std::filesystem::path& file)
{
    return file.string() + " changed while the patch was being made; try again";
}

// The SIGBUS handler's table. A slot's fields are written while its `begin` is 0, then `begin`
// is stored: a handler that reads a `begin` other than 0 reads the fields written before it.
constexpr int kSlots = 16;
constexpr std::size_t kMessageMax = PATH_MAX + 512;

struct mapped_range {
    std::atomic<std::uintptr_t> begin{0};  // 0: the slot is free
    std::uintptr_t end = 0;
    char message[kMessageMax] = {};  // the whole line, ready to write
    std::size_t length = 0;
};

mapped_range ranges[kSlots];
std::mutex table_mutex;       // taken to fill or free a slot, never by the handler
int slots_taken = 0;          // under table_mutex
std::string message_prefix;   // under table_mutex
struct sigaction earlier_action {};  // SIGBUS as it was handled before the first slot was taken

char pending_path[PATH_MAX] = {};
std::atomic<bool> pending_set{false};
std::atomic<bool> ending{false};

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the handler reads these atomics: they must not take a lock");

// From here to the end of on_sigbus, only calls that are safe in a signal handler.

void write_line(const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= std::size_t(n);
    }
}

[[noreturn]] void end_process(const mapped_range& range)
{
    // One thread says it and ends the process; another that faults meanwhile waits for that end.
    if (ending.exchange(true))
        for (;;)
            ::pause();
    write_line(range.message, range.length);
    if (pending_set.load())
        (void)::unlink(pending_path);
    ::_exit(1);
}

// A SIGBUS that is not a read of a shrunk input: what the program did before, by default its end.
void pass_on(int signo, siginfo_t* info, void* context)
{
    const bool sent = info == nullptr || info->si_code <= 0;  // by kill() or raise(), not by a fault
    if ((earlier_action.sa_flags & SA_SIGINFO) != 0 && earlier_action.sa_sigaction != nullptr) {
        earlier_action.sa_sigaction(signo, info, context);
        return;
    }
    if (earlier_action.sa_handler == SIG_IGN && sent)
        return;
    if (earlier_action.sa_handler != SIG_DFL && earlier_action.sa_handler != SIG_IGN &&
        (earlier_action.sa_flags & SA_SIGINFO) == 0) {
        earlier_action.sa_handler(signo);
        return;
    }
    // The default action: a fault comes again when the read is retried on return; a signal that
    // was sent is sent again, and taken once this handler returns.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    (void)::sigaction(SIGBUS, &default_action, nullptr);
    if (sent)
        (void)::raise(signo);
}

void on_sigbus(int signo, siginfo_t* info, void* context)
{
    if (info != nullptr && info->si_code > 0) {
        const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (const mapped_range& range : ranges) {
            const std::uintptr_t begin = range.begin.load(std::memory_order_acquire);
            if (begin != 0 && at >= begin && at < range.end)
                end_process(range);
        }
    }
    pass_on(signo, info, context);
}

// Under table_mutex.
bool handler_installed()
{
    struct sigaction now {};
    return ::sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
           now.sa_sigaction == on_sigbus;
}

int take_slot(const mapped_input& in)
{
    const std::lock_guard<std::mutex> lock(table_mutex);
    int slot = 0;
    while (slot < kSlots && ranges[slot].begin.load() != 0)
        ++slot;
    if (slot == kSlots)
        engine::fail("cannot map " + in.file.string() + ": " + std::to_string(kSlots) +
                     " input files are mapped already");
    if (slots_taken == 0 && !handler_installed()) {
        struct sigaction ours {};
        ours.sa_sigaction = on_sigbus;
        ours.sa_flags = SA_SIGINFO;
        sigemptyset(&ours.sa_mask);
        if (::sigaction(SIGBUS, &ours, &earlier_action) != 0)
            engine::fail("cannot map " + in.file.string() + ": " + engine::errno_text(errno));
    }
    mapped_range& range = ranges[slot];
    std::string line = message_prefix + engine::printable_line(changed_text(in.file));
    line.resize(std::min(line.size(), kMessageMax - 1));
    line += '\n';
    std::memcpy(range.message, line.data(), line.size());
    range.length = line.size();
    range.end = reinterpret_cast<std::uintptr_t>(in.base) + in.size;
    range.begin.store(reinterpret_cast<std::uintptr_t>(in.base), std::memory_order_release);
    ++slots_taken;
    return slot;
}

void free_slot(int slot) noexcept
{
    if (slot < 0)
        return;
    const std::lock_guard<std::mutex> lock(table_mutex);
    ranges[slot].begin.store(0, std::memory_order_release);
    // The last input unmapped gives SIGBUS back to what handled it before, unless something else
    // has taken it since.
    if (--slots_taken == 0 && handler_installed())
        (void)::sigaction(SIGBUS, &earlier_action, nullptr);
}

void unmap(mapped_input& in) noexcept
{
    free_slot(std::exchange(in.slot, -1));
    if (in.base != nullptr)
        ::munmap(std::exchange(in.base, nullptr), in.size);
    in.size = 0;
}

}  // namespace

mapped_input::mapped_input(mapped_input&& other) noexcept
    : base(std::exchange(other.base, nullptr)),
      size(std::exchange(other.size, 0)),
      file(std::move(other.file)),
      stamp(other.stamp),
      slot(std::exchange(other.slot, -1))
{
}

mapped_input& mapped_input::operator=(mapped_input&& other) noexcept
{
    if (this != &other) {
        unmap(*this);
        base = std::exchange(other.base, nullptr);
        size = std::exchange(other.size, 0);
        file = std::move(other.file);
        stamp = other.stamp;
        slot = std::exchange(other.slot, -1);
    }
    return *this;
}

mapped_input::~mapped_input()
{
    unmap(*this);
}

engine::byte_view mapped_input::bytes() const
{
    return base == nullptr ? engine::byte_view() : engine::byte_view(static_cast<const std::uint8_t*>(base), size);
}

mapped_input map_input(const std::filesystem::path& file, const std::string& what)
{
    mapped_input in;
    in.file = file;
    const engine::unique_fd fd = engine::open_input(file, what);
    in.stamp = engine::stamp_of(fd.fd, file);
    if (in.stamp.size == 0)
        return in;
    void* base = ::mmap(nullptr, std::size_t(in.stamp.size), PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (base == MAP_FAILED)
        engine::fail("cannot read " + what + " " + file.string() + ": " + engine::errno_text(errno));
    in.base = base;
    in.size = in.stamp.size;
    in.slot = take_slot(in);
    return in;
}

void check_unchanged(const std::filesystem::path& file, const engine::file_stamp& since)
{
    const engine::unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || engine::stamp_of(fd.fd, file) != since)
        engine::fail(changed_text(file));
}

void set_mapped_input_prefix(const std::string& prefix)
{
    const std::lock_guard<std::mutex> lock(table_mutex);
    message_prefix = prefix.substr(0, 255);
}

void set_pending_output(const std::filesystem::path& pending)
{
    pending_set.store(false);
    const std::string path = pending.string();
    if (path.empty() || path.size() >= sizeof pending_path)
        return;
    std::memcpy(pending_path, path.c_str(), path.size() + 1);
    pending_set.store(true);
}

}  // namespace tools
