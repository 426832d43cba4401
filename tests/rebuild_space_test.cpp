#include "engine/jobs/rebuild.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/files/free_space.hpp"
#include "tests/support/files.hpp"
#include "tests/support/flow_fixtures.hpp"
#include "tests/support/full_disk.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

}  // namespace

// An output folder without room for the rebuilt file fails before the user's CIA file is even
// opened (here it does not exist) and before anything is written, naming the folder, the space
// that head, declared new RomFS and foot need and the space free. A patch that the rebuild itself
// refuses (a wrong key) keeps the rebuild's own message.
TEST(RebuildSpace, TooLittleFreeSpaceFailsBeforeTheRebuild)
{
    small_tmpfs disk(1 << 20);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    scratch_dir dir;
    const ds_fixture ds = make_ds_fixture(dir.path);
    struct one_case {
        const char* name;
        bool dlc;
        std::uint64_t needed;
    };
    for (const one_case& c : {one_case{"base game", false, ds.game_output.size()},
                              one_case{"DLC", true, ds.dlc_output.size()}}) {
        SCOPED_TRACE(c.name);
        // Leave half of what the output needs.
        write_bytes(disk.path / "plein.bin", {});
        const std::uint64_t room = engine::free_space(disk.path);
        ASSERT_GT(room, c.needed);
        write_bytes(disk.path / "plein.bin", buffer(room - c.needed / 2, 0));
        const std::uint64_t left = engine::free_space(disk.path);
        ASSERT_LT(left, c.needed);

        engine::ds_job job;
        job.patchpath = ds.patch;
        job.ciapath = dir.path / "absent.cia";
        job.applypath = disk.path;
        job.outname = "sortie.cia";
        job.key = ds.settings.patch_key;
        job.iv = ds.settings.patch_iv;
        const std::string message =
            message_of([&] { c.dlc ? engine::patchdlc(job) : engine::patchgame(job); });
        EXPECT_NE(message.find("not enough free space in " + disk.path.string()), std::string::npos)
            << message;
        EXPECT_NE(message.find(engine::size_text(c.needed) + " needed"), std::string::npos) << message;
        EXPECT_NE(message.find(engine::size_text(left) + " free"), std::string::npos) << message;
        EXPECT_EQ(names_in(disk.path), std::set<std::string>{"plein.bin"});

        job.key[0] ^= 1;
        const std::string wrong_key =
            message_of([&] { c.dlc ? engine::patchdlc(job) : engine::patchgame(job); });
        EXPECT_EQ(wrong_key.find("free space"), std::string::npos) << wrong_key;
        EXPECT_NE(wrong_key.find("padding"), std::string::npos) << wrong_key;

        // With the room there, the same job writes the output.
        fs::remove(disk.path / "plein.bin");
        job.key[0] ^= 1;
        job.ciapath = c.dlc ? ds.dlc_cia : ds.game_cia;
        c.dlc ? engine::patchdlc(job) : engine::patchgame(job);
        EXPECT_EQ(read_bytes(disk.path / "sortie.cia"), c.dlc ? ds.dlc_output : ds.game_output);
        fs::remove(disk.path / "sortie.cia");
    }
}
