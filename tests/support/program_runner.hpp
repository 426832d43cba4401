#pragma once
// Runs a program as a child process, for tests of the real patcher binary.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

struct program_result {
    bool exited = false;  // ended by itself (not killed by a signal or by the time limit)
    int status = -1;      // exit status when it exited, the signal number otherwise
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Starts `program` with `args` in `cwd`, with the test's environment plus `env` ("NAME=value",
// replacing a variable of the same name), standard output and error captured.
pid_t start_program(const std::filesystem::path& program, const std::filesystem::path& cwd,
                    const std::vector<std::string>& env, const std::filesystem::path& out_file,
                    const std::filesystem::path& err_file, const std::vector<std::string>& args = {});
// Waits for `child` up to `limit_seconds`, then kills it; the captured files are read back.
program_result wait_program(pid_t child, int limit_seconds, const std::filesystem::path& out_file,
                            const std::filesystem::path& err_file);
// Both in one: a program that must end by itself.
program_result run_program(const std::filesystem::path& program, const std::filesystem::path& cwd,
                           const std::vector<std::string>& env, int limit_seconds = 60,
                           const std::vector<std::string>& args = {});

// The lines of `text`, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace testing_support
