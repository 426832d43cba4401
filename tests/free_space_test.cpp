/*
 * Checks how a size is put into words, how a folder's free space is compared with a need, and that
 * an output which cannot fit is refused before the folder is touched. The limit is made real and
 * small by a 1 MiB tmpfs; where it cannot be mounted, those tests are skipped. Refusals are read
 * as text through message_of, so the wording of the messages is part of what is checked.
 */
#include "engine/files/free_space.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include <sys/statvfs.h>

#include "engine/files/atomic_file.hpp"
#include "tests/support/files.hpp"
#include "tests/support/full_disk.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

engine::byte_view view(const buffer& b)
{
    return {b.data(), b.size()};
}

}  // namespace

TEST(SizeText, GivesAReadableSizeAndTheExactBytes)
{
    struct size_case {
        std::uint64_t bytes;
        const char* text;
    };
    // The rows sit on the changes of format: plain bytes up to 1023, one decimal for KiB and MiB,
    // two for GiB. 1610612736 is 1.5 times 2^30; UINT64_MAX divided by 2^30 rounds to 2^34, which
    // is 17179869184.00.
    const size_case cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB (1024 bytes)"},
        {2097152, "2.0 MiB (2097152 bytes)"},
        {1610612736, "1.50 GiB (1610612736 bytes)"},
        {UINT64_MAX, "17179869184.00 GiB (18446744073709551615 bytes)"},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(engine::size_text(c.bytes), c.text);
    }
}

// A 1 MiB filesystem: the free space reported is what statvfs gives, a need within it passes and
// one byte more fails with the folder, the need and the free space in the message.
TEST(CheckFreeSpace, RefusesWhatDoesNotFitAndSaysHowMuchIsFree)
{
    small_tmpfs disk(1 << 20);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Takes part of the disk, so that reporting the total size as free space would fail below.
    write_bytes(disk.path / "older.cia", random_bytes(300000, 1));
    struct statvfs st {};
    ASSERT_EQ(::statvfs(disk.path.c_str(), &st), 0);
    // Widened to 64 bits before the multiplication; f_bavail counts blocks of f_frsize bytes.
    const std::uint64_t free = std::uint64_t(st.f_bavail) * st.f_frsize;
    ASSERT_LT(free, std::uint64_t(1) << 20);
    EXPECT_EQ(engine::free_space(disk.path), free);

    // A need equal to the free space still fits, so the limit is inclusive.
    EXPECT_NO_THROW(engine::check_free_space(disk.path, free));
    const std::string message = message_of([&] { engine::check_free_space(disk.path, free + 1); });
    EXPECT_NE(message.find(disk.path.string()), std::string::npos) << message;
    EXPECT_NE(message.find(engine::size_text(free + 1) + " needed"), std::string::npos) << message;
    EXPECT_NE(message.find(engine::size_text(free) + " free"), std::string::npos) << message;

    // Here the expected text is a literal, not built with size_text: 3 times 2^30 is 3221225472.
    const std::string big = message_of([&] { engine::check_free_space(disk.path, 3ull << 30); });
    EXPECT_NE(big.find("3.00 GiB (3221225472 bytes) needed"), std::string::npos) << big;
}

// An output that cannot fit fails before anything is created: no temporary file, and an older
// file of the same name left as it was.
TEST(CheckFreeSpace, AnOutputTooLargeFailsBeforeAnythingIsCreated)
{
    small_tmpfs disk(1 << 20);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const buffer older = random_bytes(100000, 2);
    write_bytes(disk.path / "jeu.cia", older);
    // Together 1000 + 1048576 = 1049576 bytes, more than the whole disk, whatever the older file
    // takes.
    const buffer head = random_bytes(1000, 3), romfs = random_bytes(1 << 20, 4);

    const std::string whole = message_of([&] {
        engine::write_file_atomic(disk.path / "jeu.cia", {view(head), view(romfs)});
    });
    EXPECT_NE(whole.find("not enough free space in " + disk.path.string()), std::string::npos) << whole;
    EXPECT_NE(whole.find(engine::size_text(head.size() + romfs.size()) + " needed"), std::string::npos)
        << whole;

    engine::output_options options;
    // The size is announced beforehand, so the constructor alone must fail, without a byte
    // appended.
    options.expected_size = 5ull << 30;
    const std::string streamed =
        message_of([&] { engine::atomic_output out(disk.path / "jeu.cia", options); });
    EXPECT_NE(streamed.find("5.00 GiB (5368709120 bytes) needed"), std::string::npos) << streamed;

    EXPECT_EQ(read_bytes(disk.path / "jeu.cia"), older);
    EXPECT_EQ(names_in(disk.path), std::set<std::string>{"jeu.cia"});

    // What fits is written.
    options.expected_size = 200000;
    // 200000 bytes fit even beside the 100000 of the older file.
    engine::atomic_output out(disk.path / "jeu.cia", options);
    out.append(view(random_bytes(200000, 5)));
    out.commit();
    EXPECT_EQ(fs::file_size(disk.path / "jeu.cia"), 200000u);
}

TEST(CheckFreeSpace, AFolderThatCannotBeAskedFails)
{
    scratch_dir dir;
    const fs::path absent = dir.path / "absent";
    const std::string message = message_of([&] { engine::check_free_space(absent, 1); });
    EXPECT_NE(message.find("cannot find the free space in " + absent.string()), std::string::npos)
        << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    EXPECT_NO_THROW(engine::check_free_space(absent, 0));  // nothing needed, nothing asked
    // The largest 64-bit need must be refused too, not wrap round to something that fits.
    EXPECT_THROW(engine::check_free_space(dir.path, UINT64_MAX), std::runtime_error);
}
