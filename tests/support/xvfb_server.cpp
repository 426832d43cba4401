/*
 * Starts Xvfb as a child and learns its display number through a pipe, then stops it in the
 * destructor. Each failure to start leaves `display` empty instead of throwing.
 */
#include "tests/support/xvfb_server.hpp"

#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

std::filesystem::path find_xvfb()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (std::filesystem::exists(std::filesystem::path(dir) / "Xvfb"))
            return std::filesystem::path(dir) / "Xvfb";
    return {};
}

xvfb_server::xvfb_server(const std::filesystem::path& xvfb)
{
    if (xvfb.empty())
        return;
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    std::string path = xvfb.string();
    // Xvfb inherits the pipe's write end across exec and is told its descriptor number here.
    std::vector<std::string> args = {path,     "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0",          "1024x768x24",
                                     "-nolisten", "tcp",      "-noreset"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    // The 30-second limit applies to each wait for a byte. If Xvfb exits early, read returns 0,
    // because the parent has closed its own write end. "99" and a line break give ":99".
    pollfd ready{fds[0], POLLIN, 0};
    while (pid > 0 && ::poll(&ready, 1, 30000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    if (!number.empty())
        display = ":" + number;
}

xvfb_server::~xvfb_server()
{
    // Skipped when no child was started. Waiting after the signal reaps the child.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace testing_support
