#pragma once
// An open file descriptor owned by one value: it is closed when the value goes, so a path that
// throws cannot leak it.

#include <unistd.h>

#include <utility>

namespace engine {

struct unique_fd {
    int fd = -1;

    unique_fd() = default;
    explicit unique_fd(int descriptor) noexcept : fd(descriptor) {}
    unique_fd(unique_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    // Closes the descriptor now; a close error cannot be acted on by a reader, so it is dropped.
    void reset() noexcept
    {
        if (fd >= 0)
            (void)::close(std::exchange(fd, -1));
    }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd, -1); }
    explicit operator bool() const noexcept { return fd >= 0; }
};

}  // namespace engine
