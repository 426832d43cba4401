// The copy on a filesystem that shares data between files: a btrfs image in a file, mounted
// through a loop device for the length of a test. Skipped where that cannot be done (not root,
// no mkfs.btrfs, no loop devices, mounting refused in a container).

#include "engine/files/copy_tree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/files/unique_fd.hpp"
#include "tests/support/files.hpp"
#include "tests/support/install_tree.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

int run_quietly(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string quoted(const fs::path& p)
{
    return joined({"'", p.string(), "'"});
}

struct btrfs_mount {
    fs::path point;
    std::string missing;  // why there is none, when there is none

    explicit btrfs_mount(const fs::path& dir)
    {
        if (::geteuid() != 0) {
            missing = "mounting needs root";
            return;
        }
        const fs::path image = dir / "btrfs.img";
        point = dir / "mnt";
        fs::create_directory(point);
        write_bytes(image, {});
        fs::resize_file(image, 512ull << 20);  // sparse: costs almost nothing on disk
        if (run_quietly("mkfs.btrfs -q " + quoted(image)) != 0) {
            missing = "mkfs.btrfs is not available";
            return;
        }
        if (run_quietly("mount -o loop " + quoted(image) + " " + quoted(point)) != 0)
            missing = "cannot mount a loop device here";
    }
    ~btrfs_mount()
    {
        if (missing.empty())
            (void)::umount2(point.c_str(), MNT_DETACH);
    }
    btrfs_mount(const btrfs_mount&) = delete;
    btrfs_mount& operator=(const btrfs_mount&) = delete;
};

// Whether every extent of the file is shared with another file, and how many it has.
std::pair<bool, unsigned> extents_shared(const fs::path& file)
{
    engine::unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    constexpr unsigned kMax = 256;
    std::vector<std::uint8_t> space(sizeof(fiemap) + kMax * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(space.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kMax;
    if (!fd || ::ioctl(fd.fd, FS_IOC_FIEMAP, map) != 0)
        return {false, 0};
    bool all = map->fm_mapped_extents > 0;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        all = all && (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
    return {all, map->fm_mapped_extents};
}

void expect_same_file(const fs::path& source, const fs::path& copy)
{
    SCOPED_TRACE(copy.string());
    struct stat s {}, c {};
    ASSERT_EQ(::stat(source.c_str(), &s), 0);
    ASSERT_EQ(::lstat(copy.c_str(), &c), 0);
    EXPECT_TRUE(S_ISREG(c.st_mode));
    EXPECT_EQ(s.st_mode & 07777, c.st_mode & 07777);
    EXPECT_EQ(s.st_mtim.tv_sec, c.st_mtim.tv_sec);
    EXPECT_EQ(s.st_mtim.tv_nsec, c.st_mtim.tv_nsec);
    EXPECT_EQ(s.st_atim.tv_nsec, c.st_atim.tv_nsec);
    EXPECT_EQ(digest_of(source), digest_of(copy));
}

class CopyTreeClone : public testing::TestWithParam<unsigned> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Threads, CopyTreeClone, testing::Values(1u, 4u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                             return std::to_string(info.param) + "_threads";
                         });

TEST_P(CopyTreeClone, FilesAreClonedOnTheSameFilesystemAndCopiedToAnother)
{
    scratch_dir dir;
    const btrfs_mount mount(dir.path);
    if (!mount.missing.empty())
        GTEST_SKIP() << mount.missing;

    const fs::path inst = mount.point / "jeu";
    fs::create_directories(inst / "nativeDX11x64");
    const std::vector<std::string> files = {"nativeDX11x64/gros.arc", "nativeDX11x64/moyen.arc",
                                            "petit.txt", "vide.dat"};
    write_bytes(inst / files[0], random_bytes(24 << 20, 1));
    write_bytes(inst / files[1], random_bytes(3 << 20, 2));
    write_bytes(inst / files[2], random_bytes(100, 3));
    write_bytes(inst / files[3], {});
    fs::create_symlink("nativeDX11x64/moyen.arc", inst / "lien.arc");
    for (std::size_t i = 0; i < files.size(); ++i)
        set_times(inst / files[i], 700000000 + long(i), long(i), 800000000, 999999999 - long(i));
    ::sync();

    const fs::path copy = mount.point / "VELDRFRPATCH";
    ASSERT_NO_THROW(engine::copy_tree(inst, copy, GetParam()));
    for (const std::string& f : files)
        expect_same_file(inst / f, copy / f);
    expect_same_file(inst / "lien.arc", copy / "lien.arc");
    // The data of the copies is the originals' own, not written again.
    for (const char* f : {"nativeDX11x64/gros.arc", "nativeDX11x64/moyen.arc", "lien.arc"}) {
        const auto [shared, extents] = extents_shared(copy / f);
        EXPECT_TRUE(shared) << f << ": " << extents << " extents";
    }

    // Off the filesystem a clone is refused, and the data is copied instead.
    const fs::path elsewhere = dir.path / "ailleurs";
    ASSERT_NO_THROW(engine::copy_tree(inst, elsewhere, GetParam()));
    for (const std::string& f : files)
        expect_same_file(inst / f, elsewhere / f);
}
