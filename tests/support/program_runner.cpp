/*
 * Starts a child process with its output sent to files, polls until it ends or its time runs out,
 * and then reads those files back. Starting and waiting are separate steps, so a caller can act on
 * the child in between; the same two output paths must be passed to both. The combined call does
 * this with files in a scratch directory.
 */
#include "tests/support/program_runner.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/files.hpp"

extern char** environ;

namespace testing_support {
namespace {

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes
// unchanged.
std::string read_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

pid_t start_program(const std::filesystem::path& program, const std::filesystem::path& cwd,
                    const std::vector<std::string>& env, const std::filesystem::path& out_file,
                    const std::filesystem::path& err_file, const std::vector<std::string>& args)
{
    // The environment and argument arrays are built before the fork, so the child needs no memory
    // allocation. That matters when the test process has other threads, one of which could hold
    // the allocator's lock at the fork.
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Names are compared up to the first '=', so "HOME=/x" replaces HOME but leaves HOMEPAGE
        // alone.
        for (const std::string& extra : env)
            replaced = replaced || extra.substr(0, extra.find('=')) == name;
        if (!replaced)
            variables.push_back(entry);
    }
    variables.insert(variables.end(), env.begin(), env.end());
    // These pointers refer into the strings of `variables`, which must not change from here until
    // execve.
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::vector<std::string> arguments = args;
    std::vector<char*> argv = {path.data()};
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir = cwd.string(), out = out_file.string(), err = err_file.string();

    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        // The capture files are opened before chdir, so relative paths to them refer to the
        // parent's directory. A relative program path, in contrast, is resolved in the new one.
        // Failures end with status 127 through _exit, which skips the exit handlers and stdio
        // buffers copied from the parent.
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (out_fd < 0 || err_fd < 0 || null_fd < 0 || ::dup2(null_fd, 0) < 0 ||
            ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return child;
}

program_result wait_program(pid_t child, int limit_seconds, const std::filesystem::path& out_file,
                            const std::filesystem::path& err_file)
{
    program_result result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    for (;;) {
        // WNOHANG returns 0 while the child still runs. Asking before looking at the clock means a
        // child that has already ended is not reported as timed out.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0)
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.exited = !result.timed_out && WIFEXITED(status);
    // After a timeout this is normally SIGKILL's number, from the blocking wait that follows the
    // kill and reaps the child.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    result.out = read_text(out_file);
    result.err = read_text(err_file);
    return result;
}

program_result run_program(const std::filesystem::path& program, const std::filesystem::path& cwd,
                           const std::vector<std::string>& env, int limit_seconds,
                           const std::vector<std::string>& args)
{
    scratch_dir capture;
    const std::filesystem::path out = capture.path / "out.txt", err = capture.path / "err.txt";
    return wait_program(start_program(program, cwd, env, out, err, args), limit_seconds, out, err);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A final line break adds no extra line: "a\nb\n" and "a\nb" both give two lines. Empty lines
    // in between are kept, and so is a '\r'.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

}  // namespace testing_support
