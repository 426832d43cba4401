#pragma once
// The file layer, the bottom of the engine: byte buffers and the clipped field reader, owned
// descriptors and the readers over them (forward, and by position), atomic outputs and the hidden
// partial folder, the tree copy, free space, fault points, the default thread count, the buffer
// ring between two threads, the worker pool, strict text and the progress events.
// It knows no format and includes nothing else of the engine.
//
// Byte buffers, the clipped field reader and whole-file reading shared by every format.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/unique_fd.hpp"

namespace engine {

// An allocation that the system refused, with the size that was asked for, so that a message can
// say how much memory the work needed.
struct out_of_memory : std::bad_alloc {
    std::size_t asked = 0;
    explicit out_of_memory(std::size_t bytes) noexcept : asked(bytes) {}
    const char* what() const noexcept override { return "out of memory"; }
};

// " (N bytes asked for)" when `failure` knows its size, else the empty text.
std::string asked_for(const std::bad_alloc& failure);

// Leaves new elements uninitialised: a buffer is filled by a read or a decoder right after it
// grows, so zero-filling it first would only cost time on multi-gigabyte RomFS images.
template <typename T>
struct uninit_allocator {
    using value_type = T;
    uninit_allocator() = default;
    template <typename U>
    uninit_allocator(const uninit_allocator<U>&) noexcept {}
    T* allocate(std::size_t n)
    {
        try {
            return std::allocator<T>{}.allocate(n);
        } catch (const std::bad_alloc&) {
            throw out_of_memory(n * sizeof(T));
        }
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const uninit_allocator<U>&) const noexcept { return true; }
};

using bytes = std::vector<std::uint8_t, uninit_allocator<std::uint8_t>>;
using byte_view = std::span<const std::uint8_t>;
// The 16 bytes of an MD5 digest, as the formats store them and the hasher gives them.
using md5_digest = std::array<std::uint8_t, 16>;

// What a failure's cause is, for a front end that gives advice fitting it; the message says the
// rest.
enum class failure_kind {
    other,
    foreign_patch,  // a 3DS payload that the release's key does not decrypt, or whose pieces do not fit it
    damaged_patch,  // a patch whose bytes do not hold together: a delta or file table cut or changed
    no_space,       // the disk that is to hold an output is full; path: the folder
    unreadable,     // a file or folder of the user's that cannot be opened or read; path: that file
    unwritable,     // an output that cannot be written for another reason; path: the output
    input_changed,  // a file of the user's that was cut short or changed since it was looked at
};

struct failure_cause {
    failure_kind kind = failure_kind::other;
    std::filesystem::path path;
};

// The engine's one error type: a std::runtime_error with its message and its cause.
struct failure : std::runtime_error {
    failure_cause cause;
    failure(failure_cause why, const std::string& message) : std::runtime_error(message), cause(std::move(why)) {}
};

// Throws the engine's one error type, of kind other.
[[noreturn]] void fail(const std::string& message);
// The same, with its cause.
[[noreturn]] void fail(failure_cause cause, const std::string& message);
// Fails with `message` and the cause of `inner` when that was an engine failure: a message that
// wraps another one keeps its cause.
[[noreturn]] void fail_like(const std::exception& inner, const std::string& message);
// The cause of `error` (kind other for anything but an engine failure).
failure_cause cause_of(const std::exception& error);

// strerror() of an errno value, for messages.
std::string errno_text(int err);

// Little-endian field at `off`; a field cut short by the end takes the bytes present, 0 if none.
std::uint32_t read_u32(byte_view data, std::uint64_t off);
std::uint16_t read_u16(byte_view data, std::uint64_t off);
// The 8 bytes at `off` as one big-endian number (so that numbers compare as the bytes do); bytes
// past the end count as 0.
std::uint64_t read_be64(byte_view data, std::uint64_t off);
// Writes `value` little-endian into the four bytes at `out`.
void write_u32(std::uint8_t* out, std::uint32_t value);

// The range [off, off + size) of `data`, clipped to its end; empty when off is at or past it.
byte_view cut(byte_view data, std::uint64_t off, std::uint64_t size);

// Opens `file` for reading as an input in the role `what` ("CIA file", "patch file"; empty for
// none). Only a regular file is taken: a FIFO would give each reader different bytes, or none at
// all, and a device never ends. Fails with "cannot open <what> <file>: <reason>".
unique_fd open_input(const std::filesystem::path& file, const std::string& what);

// The whole file, read with a loop over short reads (one read() call stops just under 2 GiB).
bytes read_file(const std::filesystem::path& file, const std::string& what = {});

}  // namespace engine
