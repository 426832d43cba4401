// Copying a Steam installation: copy_tree at 1 thread, 2 threads and one per processor against
// `cp -a` of the same tree, each run as its own process and measured the same way (wall time, peak
// resident memory from wait4), the page cache warm and the previous copy removed and synced away
// before every run. Then, on a btrfs and an XFS image made here and mounted through a loop device
// (root only; skipped where it cannot be done), the time of a copy that clones and the data
// blocks it used (the filesystem's used space before and after, synced).
//
//   steam_copy_bench [work folder] [MiB] [files] [rounds]   default: a fresh folder under /tmp,
//                                                           1024 MiB in 2000 files, 3 rounds

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_process.hpp"
#include "engine/files/copy_tree.hpp"
#include "engine/files/thread_count.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "steam_copy_bench: %s\n", message.c_str());
    std::exit(2);
}


void write_whole(const fs::path& file, const std::uint8_t* data, std::uint64_t size)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die("cannot create " + file.string());
    while (size > 0) {
        const ssize_t put = ::write(fd, data, std::min<std::uint64_t>(size, 1u << 30));
        if (put <= 0)
            die("cannot write " + file.string());
        data += put;
        size -= std::uint64_t(put);
    }
    if (::close(fd) != 0)
        die("cannot write " + file.string());
}

// An installation of `files` files and `total` bytes in the shape of a game's: a few large
// archives, some medium ones, many small files, in nested folders.
void make_installation(const fs::path& root, std::uint64_t total, std::uint64_t files)
{
    const std::uint64_t large = std::max<std::uint64_t>(1, files / 100);
    const std::uint64_t medium = files / 10;
    const std::uint64_t small = files - large - medium;
    const std::uint64_t large_size = total * 5 / 16 / large;
    const std::uint64_t medium_size = total * 6 / 16 / std::max<std::uint64_t>(1, medium);
    const std::uint64_t small_total = total - large * large_size - medium * medium_size;
    // Small files spread between half and one and a half times their mean, then evened out to
    // the exact total.
    const std::uint64_t mean = small_total / std::max<std::uint64_t>(1, small);
    std::vector<std::int64_t> small_sizes(small);
    std::int64_t sum = 0;
    for (std::uint64_t k = 0; k < small; ++k)
        sum += small_sizes[k] = std::int64_t(mean / 2 + (k * 7919) % (mean + 1));
    const std::int64_t gap = std::int64_t(small_total) - sum;
    for (std::uint64_t k = 0; k < small; ++k)
        small_sizes[k] += gap / std::int64_t(small) + (k + 1 == small ? gap % std::int64_t(small) : 0);
    std::uint64_t biggest = std::max(large_size, medium_size);
    for (const std::int64_t v : small_sizes)
        biggest = std::max(biggest, std::uint64_t(v));
    std::vector<std::uint8_t> data(biggest);
    for (std::uint64_t i = 0; i < files; ++i) {
        std::uint64_t size = 0;
        std::string folder;
        if (i < large) {
            size = large_size;
            folder = "nativeDX11x64/arc";
        } else if (i < large + medium) {
            size = medium_size;
            folder = "nativeDX11x64/data/" + std::to_string(i % 8);
        } else {
            const std::uint64_t k = i - large - medium;
            size = std::uint64_t(small_sizes[k]);
            folder = "contenu/" + std::to_string(k % 20) + "/" + std::to_string(k % 3);
        }
        fs::create_directories(root / folder);
        bench::fill_random(data.data(), size, i + 1);
        fs::path file = root / folder / "f";
        file += std::to_string(i) + ".bin";
        write_whole(file, data.data(), size);
    }
}

// Reads every file once, so that every run finds the source in the page cache.
void warm(const fs::path& root)
{
    std::vector<char> chunk(4 * kMiB);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && ::read(fd, chunk.data(), chunk.size()) > 0) {
        }
        if (fd >= 0)
            ::close(fd);
    }
}

struct measured {
    double seconds = 0;
    double peak_mib = 0;
};

measured run(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        die("cannot run " + argv[0]);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid)
        die("wait4 failed");
    const auto stop = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(argv[0] + " failed");
    return {std::chrono::duration<double>(stop - start).count(), double(usage.ru_maxrss) / 1024.0};
}

void quiet(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        die("failed: " + command);
}

std::uint64_t used_bytes(const fs::path& on)
{
    ::sync();
    struct statvfs st {};
    if (::statvfs(on.c_str(), &st) != 0)
        die("statvfs failed on " + on.string());
    return std::uint64_t(st.f_blocks - st.f_bfree) * st.f_frsize;
}

struct contender {
    std::string name;
    std::vector<std::string> argv;  // the target is appended
    std::vector<measured> runs;
};

double median(std::vector<measured> runs)
{
    std::sort(runs.begin(), runs.end(), [](const measured& a, const measured& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2].seconds;
}

// One filesystem image with the installation on it; clone copies of it by copy_tree and cp -a.
void clone_on(const char* kind, const char* mkfs, const fs::path& work, std::uint64_t total, std::uint64_t files)
{
    if (::geteuid() != 0 || std::system((std::string("command -v ") + mkfs + " >/dev/null").c_str()) != 0) {
        std::printf("%s: skipped (needs root and %s)\n", kind, mkfs);
        return;
    }
    const fs::path image = work / (std::string(kind) + ".img");
    const fs::path point = work / (std::string(kind) + "-mnt");
    fs::create_directories(point);
    { const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); if (fd >= 0) ::close(fd); }
    fs::resize_file(image, 3 * total + 1024 * kMiB);
    quiet(std::string(mkfs) + " -q '" + image.string() + "'");
    if (std::system(("mount -o loop '" + image.string() + "' '" + point.string() + "' 2>/dev/null").c_str()) != 0) {
        std::printf("%s: skipped (cannot mount a loop device here)\n", kind);
        fs::remove(image);
        return;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    run({self, "--generate", (point / "inst").string(), std::to_string(total), std::to_string(files)});
    warm(point / "inst");
    struct one {
        const char* name;
        std::vector<std::string> argv;
    };
    const one ones[] = {{"copy_tree, all processors", {self, "--copy", (point / "inst").string(), "", "0"}},
                        {"cp -a (reflink=auto)", {"cp", "-a", (point / "inst").string(), ""}}};
    for (const one& o : ones) {
        const fs::path target = point / "copie";
        std::vector<std::string> argv = o.argv;
        argv[3] = target.string();
        const std::uint64_t before = used_bytes(point);
        const measured m = run(argv);
        const std::uint64_t after = used_bytes(point);
        std::printf("%s %-28s %8.3f s   data used %8.1f MiB (df before %.1f MiB, after %.1f MiB)\n", kind, o.name,
                    m.seconds, (double(after) - double(before)) / double(kMiB), double(before) / double(kMiB),
                    double(after) / double(kMiB));
        quiet("rm -rf '" + target.string() + "'");
    }
    (void)::umount2(point.c_str(), 0);
    fs::remove(image);
    fs::remove(point);
}

}  // namespace

int main(int argc, char** argv)
{
    // The installation is written by a process of its own, so that the measuring process stays
    // small: a spawned program's peak memory counts the spawning process's own.
    if (argc == 5 && std::string(argv[1]) == "--generate") {
        make_installation(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "--copy") {
        try {
            engine::copy_tree(argv[2], argv[3], unsigned(std::strtoul(argv[4], nullptr, 10)));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "copy_tree: %s\n", e.what());
            return 1;
        }
        return 0;
    }

    fs::path work;
    if (argc > 1) {
        work = argv[1];
        fs::create_directories(work);
    } else {
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            die("cannot create a work folder");
        work = pattern;
    }
    const std::uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * kMiB;
    const std::uint64_t files = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    const fs::path inst = work / "inst";
    const fs::path copy = work / "copie";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::printf("work folder %s, %u processors available\n", work.c_str(), engine::default_thread_count());
    std::fflush(stdout);

    run({self, "--generate", inst.string(), std::to_string(total), std::to_string(files)});
    const engine::tree_size size = engine::survey_tree(inst).size;
    std::printf("installation: %llu files, %llu folders, %.1f MiB (survey_tree)\n",
                static_cast<unsigned long long>(size.files), static_cast<unsigned long long>(size.folders),
                double(size.bytes) / double(kMiB));
    warm(inst);

    std::vector<contender> all = {
        {"cp -a", {"cp", "-a", inst.string()}, {}},
        {"copy_tree, 1 thread", {self, "--copy", inst.string(), "", "1"}, {}},
        {"copy_tree, 2 threads", {self, "--copy", inst.string(), "", "2"}, {}},
        {"copy_tree, all (" + std::to_string(engine::default_thread_count()) + ")",
         {self, "--copy", inst.string(), "", std::to_string(engine::default_thread_count())}, {}},
    };
    for (int round = 0; round < rounds; ++round) {
        for (contender& c : all) {
            std::vector<std::string> argv = c.argv;
            if (argv[0] == "cp")
                argv.push_back(copy.string());
            else
                argv[3] = copy.string();
            c.runs.push_back(run(argv));
            if (round == 0 && argv[0] != "cp") {
                const engine::tree_size copied = engine::survey_tree(copy).size;
                if (copied.bytes != size.bytes || copied.files != size.files || copied.folders != size.folders)
                    die(c.name + " made an incomplete copy");
            }
            quiet("rm -rf '" + copy.string() + "'");
            ::sync();
        }
    }
    const double reference = median(all[0].runs);
    std::printf("%-26s %12s %10s %14s %12s\n", "", "median (s)", "best (s)", "peak RSS (MiB)", "cp -a / it");
    for (const contender& c : all) {
        double best = c.runs[0].seconds, peak = 0;
        for (const measured& m : c.runs) {
            best = std::min(best, m.seconds);
            peak = std::max(peak, m.peak_mib);
        }
        std::printf("%-26s %12.3f %10.3f %14.1f %11.2fx\n", c.name.c_str(), median(c.runs), best, peak,
                    reference / median(c.runs));
    }
    std::fflush(stdout);
    quiet("rm -rf '" + inst.string() + "'");

    clone_on("btrfs", "mkfs.btrfs", work, total, files);
    clone_on("xfs", "mkfs.xfs", work, total, files);
    if (argc <= 1)
        fs::remove_all(work);
    return 0;
}
