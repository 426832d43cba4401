// Time and peak memory of cutting a large RomFS out of a CIA file, beside cat reading it.
//
//   romfs_read_bench [MIB]   a sparse CIA file whose RomFS is MIB MiB (default 2560, past Linux's
//                            cap of just under 2 GiB on one read call), extracted with getromfs and
//                            getdlcromfs; checks the size and marker bytes at both ends
//
// The file is sparse, so it costs no disk space and reads at memory speed.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/formats/cia.hpp"

// Builds a sparse CIA file in the temp folder, then times three reads of it in turn: cat in a
// child process, then getromfs and getdlcromfs in this one. Only the front of the file and two
// short markers are written; the markers let each extraction be checked at both ends without a
// reference copy. Any failed step throws, and main turns that into a message and exit code 1.
extern char** environ;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kContentStart = 0x2040;  // header 0x2020, no chain, ticket or TMD

// Writes the text without its terminating zero. A short write counts as a failure too, and writing
// past the end of the file leaves a hole before the text.
void put_bytes(int fd, std::uint64_t at, const char* text)
{
    if (::pwrite(fd, text, std::strlen(text), off_t(at)) != ssize_t(std::strlen(text)))
        throw std::runtime_error("cannot write the bench file");
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_mib()
{
    struct rusage use {};
    ::getrusage(RUSAGE_SELF, &use);
    // Linux gives ru_maxrss in KiB. It is a high-water mark for the whole process, so the figure
    // printed after getdlcromfs can never be below the one after getromfs.
    return use.ru_maxrss / 1024;
}

double time_cat(const std::filesystem::path& file)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens /dev/null as the child's descriptor 1, so this program's own output is untouched.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string path = file.string();
    char* argv[] = {const_cast<char*>("/bin/cat"), const_cast<char*>(path.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    // posix_spawn returns an error number, not -1. A nonzero status covers both a failing exit
    // code and death by a signal.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) < 0 || status != 0)
        throw std::runtime_error("cat failed");
    posix_spawn_file_actions_destroy(&actions);
    return seconds_since(start);
}

void check(const engine::bytes& romfs, std::uint64_t size, const char* who)
{
    // The size is compared first, so the marker reads run only on a buffer of the expected length.
    if (romfs.size() != size || std::memcmp(romfs.data(), "ROMFS-FIRST", 11) != 0 ||
        std::memcmp(romfs.data() + size - 10, "ROMFS-LAST", 10) != 0)
        throw std::runtime_error(std::string(who) + " gave the wrong bytes (" +
                                 std::to_string(romfs.size()) + " of " + std::to_string(size) +
                                 ")");
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2560;
        const std::uint64_t romfs_size = mib * kMiB;
        const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                           ("romfs-bench-" + std::to_string(::getpid()) + ".cia");
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot create " + file.string());
        const std::uint64_t romfs_at = kContentStart + 512;
        const engine::bytes content = engine::ncch_front({}, romfs_size, 0);
        engine::bytes front = engine::cia_front({}, content.size() + romfs_size, 1);
        front.insert(front.end(), content.begin(), content.end());
        // The front must end exactly where the RomFS is to begin, 0x2040 + 512 = 8768, or the
        // markers would land at the wrong offsets.
        if (front.size() != romfs_at || ::pwrite(fd, front.data(), front.size(), 0) != ssize_t(front.size()))
            throw std::runtime_error("cannot write the bench file");
        put_bytes(fd, romfs_at, "ROMFS-FIRST");
        // This write also gives the file its full length: for 2560 MiB it ends at 8768 +
        // 2684354560 = 2684363328 bytes.
        put_bytes(fd, romfs_at + romfs_size - 10, "ROMFS-LAST");
        ::close(fd);

        std::printf("RomFS of %llu MiB in a sparse CIA file %s\n", (unsigned long long)mib,
                    file.c_str());
        std::printf("cat to /dev/null       %7.2f s\n", time_cat(file));
        auto start = std::chrono::steady_clock::now();
        {
            const engine::bytes romfs = engine::getromfs(file);
            // Taken before check, so the comparison is not timed. The enclosing block frees this
            // RomFS before the next extraction starts, so the two are never held together.
            const double took = seconds_since(start);
            check(romfs, romfs_size, "getromfs");
            std::printf("getromfs               %7.2f s, peak RSS %ld MiB\n", took, peak_rss_mib());
        }
        start = std::chrono::steady_clock::now();
        {
            const engine::bytes romfs = engine::getdlcromfs(file);
            const double took = seconds_since(start);
            check(romfs, romfs_size, "getdlcromfs");
            std::printf("getdlcromfs            %7.2f s, peak RSS %ld MiB\n", took, peak_rss_mib());
        }
        std::filesystem::remove(file);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "romfs_read_bench: %s\n", e.what());
        return 1;
    }
}
