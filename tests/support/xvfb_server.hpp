#pragma once
// An X server of a test's own, for running the real program in a real window.

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace testing_support {

// Where Xvfb is installed, or the empty path.
std::filesystem::path find_xvfb();

// An Xvfb on the first free display number, which Xvfb picks and reports itself once it takes
// clients; a 1024 x 768 screen with no window manager. `display` stays empty if it did not start.
struct xvfb_server {
    pid_t pid = -1;
    std::string display;

    explicit xvfb_server(const std::filesystem::path& xvfb = find_xvfb());
    ~xvfb_server();
    xvfb_server(const xvfb_server&) = delete;
    xvfb_server& operator=(const xvfb_server&) = delete;
};

}  // namespace testing_support
