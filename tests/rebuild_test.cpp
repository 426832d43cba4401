#include "engine/jobs/rebuild.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/files/text.hpp"
#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/cia_writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/flow_fixtures.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/patch_writer.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

buffer joined(std::initializer_list<const buffer*> parts)
{
    buffer out;
    for (const buffer* p : parts)
        out.insert(out.end(), p->begin(), p->end());
    return out;
}

// A base game and a DLC (its largest content last) with their RomFS images before and after, and a
// patch for both, written by write_patch once the test has edited the sections.
struct rebuild_fixture {
    scratch_dir dir;
    ds_inputs ds = make_ds_inputs(dir.path, {.game_units = 8, .dlc_units = 6, .dlc_small_units = 2,
                                             .game_head = 700, .game_foot = 300,
                                             .dlc_head = 500, .dlc_foot = 200});
    fs::path out_dir = dir.path / "sortie é";

    rebuild_fixture() { fs::create_directory(out_dir); }

    void write_patch() { write_ds_patch(ds); }

    engine::ds_job job(const fs::path& cia, const std::string& outname) const
    {
        engine::ds_job j;
        j.patchpath = ds.patch;
        j.ciapath = cia;
        j.applypath = out_dir;
        j.outname = outname;
        j.key = kTestKey;
        j.iv = kTestIv;
        return j;
    }

    // Every input, as the patcher must leave it.
    tree_snapshot inputs() const
    {
        return {{"patch", snapshot_entry(ds.patch)},
                {"game", snapshot_entry(ds.game_cia)},
                {"dlc", snapshot_entry(ds.dlc_cia)}};
    }
};

}  // namespace

TEST(Patchgame, WritesHeadNewRomfsAndFootAsTheReferenceToolsDo)
{
    rebuild_fixture fx;
    fx.write_patch();
    const tree_snapshot before = fx.inputs();
    engine::patchgame(fx.job(fx.ds.game_cia, "jeu patché.cia"));
    const buffer written = read_bytes(fx.out_dir / "jeu patché.cia");
    EXPECT_EQ(written, joined({&fx.ds.game.head, &fx.ds.game_new, &fx.ds.game.foot}));
    EXPECT_EQ(names_in(fx.out_dir), std::set<std::string>{"jeu patché.cia"});
    EXPECT_EQ(fx.inputs(), before);

    // The same file from openssl, Debian's bspatch and a plain concatenation.
    const buffer patch = read_bytes(fx.ds.patch);
    write_bytes(fx.dir.path / "payload.enc", buffer(patch.begin() + 64, patch.end()));
    const std::string command = "openssl enc -d -aes-128-cbc -K " + engine::hex_text(kTestKey) + " -iv " +
                                engine::hex_text(kTestIv) + " -in '" + (fx.dir.path / "payload.enc").string() +
                                "' -out '" + (fx.dir.path / "payload.dec").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const buffer plain = read_bytes(fx.dir.path / "payload.dec");
    const ds_layout l = lay_out_pieces(fx.ds.game, fx.ds.dlc);
    auto piece = [&](std::uint32_t off, std::uint32_t size) {
        return buffer(plain.begin() + off, plain.begin() + off + size);
    };
    const buffer head = piece(l.game.headoff, l.game.headsize);
    const buffer romfs = run_bspatch(fx.ds.game_romfs, piece(l.game.romfsoff, l.game.romfssize));
    const buffer foot = piece(l.game.footoff, l.game.footsize);
    EXPECT_EQ(written, joined({&head, &romfs, &foot}));
}

TEST(Patchgame, ReplacesAnOlderOutputAndMayReplaceItsOwnInput)
{
    rebuild_fixture fx;
    fx.ds.game.head.clear();
    fx.ds.game.foot.clear();
    fx.write_patch();
    write_bytes(fx.out_dir / "jeu.cia", random_bytes(50000, 10));
    engine::patchgame(fx.job(fx.ds.game_cia, "jeu.cia"));
    EXPECT_EQ(read_bytes(fx.out_dir / "jeu.cia"), fx.ds.game_new);  // empty head and foot
    EXPECT_EQ(names_in(fx.out_dir), std::set<std::string>{"jeu.cia"});

    // An output path that names the input CIA file: read whole first, then replaced.
    engine::ds_job j = fx.job(fx.ds.game_cia, fx.ds.game_cia.filename().string());
    j.applypath = fx.ds.game_cia.parent_path();
    engine::patchgame(j);
    EXPECT_EQ(read_bytes(fx.ds.game_cia), fx.ds.game_new);
}

// Any failure comes before the output is written: an older output stays, no new file appears.
TEST(Rebuild, FailuresLeaveTheOutputFolderAsItWas)
{
    struct failure_case {
        const char* what;
        std::function<void(rebuild_fixture&)> arrange;
        bool dlc;  // patchdlc rather than patchgame
    };
    const std::vector<failure_case> cases = {
        {"base game with an empty RomFS delta", [](rebuild_fixture& fx) { fx.ds.game.romfs_delta.clear(); }, false},
        {"RomFS delta that the applier rejects",
         [](rebuild_fixture& fx) { fx.ds.game.romfs_delta = random_bytes(200, 11); }, false},
        {"RomFS delta cut short",
         [](rebuild_fixture& fx) { fx.ds.game.romfs_delta.resize(fx.ds.game.romfs_delta.size() - 9); }, false},
        {"DLC RomFS delta that the applier rejects",
         [](rebuild_fixture& fx) { fx.ds.dlc.romfs_delta = random_bytes(200, 12); }, true},
        {"missing CIA file", [](rebuild_fixture& fx) { fs::remove(fx.ds.game_cia); }, false},
        {"missing DLC CIA file with a RomFS delta", [](rebuild_fixture& fx) { fs::remove(fx.ds.dlc_cia); }, true},
        {"CIA file without a RomFS to cut",
         [](rebuild_fixture& fx) { write_bytes(fx.ds.game_cia, buffer(10, 0)); }, false},
        {"missing patch file", [](rebuild_fixture& fx) { fx.ds.patch = fx.dir.path / "absent"; }, false},
        {"patch whose payload does not decrypt",
         [](rebuild_fixture& fx) {
             buffer p = make_3ds_patch(fx.ds.game, fx.ds.dlc);
             p.back() ^= 0x80;
             fx.ds.patch = fx.dir.path / "damaged.qzpatch";
             write_bytes(fx.ds.patch, p);
         },
         false},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        rebuild_fixture fx;
        const buffer older = random_bytes(1234, 13);
        write_bytes(fx.out_dir / "sortie.cia", older);
        const fs::path usual_patch = fx.ds.patch;
        c.arrange(fx);
        if (fx.ds.patch == usual_patch)
            fx.write_patch();
        const tree_snapshot before = fx.inputs();
        const engine::ds_job j = fx.job(c.dlc ? fx.ds.dlc_cia : fx.ds.game_cia, "sortie.cia");
        EXPECT_THROW(c.dlc ? engine::patchdlc(j) : engine::patchgame(j), std::runtime_error);
        EXPECT_EQ(read_bytes(fx.out_dir / "sortie.cia"), older);
        EXPECT_EQ(names_in(fx.out_dir), std::set<std::string>{"sortie.cia"});
        EXPECT_EQ(fx.inputs(), before);

        fs::remove(fx.out_dir / "sortie.cia");
        EXPECT_THROW(c.dlc ? engine::patchdlc(j) : engine::patchgame(j), std::runtime_error);
        EXPECT_TRUE(fs::is_empty(fx.out_dir));
    }
    // A missing output folder is not created.
    rebuild_fixture fx;
    fx.write_patch();
    engine::ds_job j = fx.job(fx.ds.game_cia, "sortie.cia");
    j.applypath = fx.dir.path / "absent";
    EXPECT_THROW(engine::patchgame(j), std::runtime_error);
    EXPECT_FALSE(fs::exists(j.applypath));
}

TEST(Patchdlc, RebuildsTheLargestContentsRomfs)
{
    rebuild_fixture fx;
    fx.write_patch();
    const tree_snapshot before = fx.inputs();
    engine::patchdlc(fx.job(fx.ds.dlc_cia, "dlc.cia"));
    EXPECT_EQ(read_bytes(fx.out_dir / "dlc.cia"), joined({&fx.ds.dlc.head, &fx.ds.dlc_new, &fx.ds.dlc.foot}));
    EXPECT_EQ(fx.inputs(), before);
}

// Without a RomFS delta the DLC output is the head alone, and the DLC file is never opened.
TEST(Patchdlc, EmptyRomfsDeltaWritesTheHeadAlone)
{
    struct empty_case {
        const char* what;
        bool delta_past_end;  // a delta size that is not 0, at an offset past the plain payload
    };
    for (const empty_case c : {empty_case{"size 0", false}, empty_case{"offset past the end", true}}) {
        SCOPED_TRACE(c.what);
        rebuild_fixture fx;
        fx.ds.dlc.romfs_delta.clear();
        ds_layout l = lay_out_pieces(fx.ds.game, fx.ds.dlc);
        if (c.delta_past_end) {
            l.dlc.romfsoff = std::uint32_t(l.plain_payload.size());
            l.dlc.romfssize = 0xFFFFFFF0u;
        }
        write_bytes(fx.ds.patch, make_3ds_patch(l.game, l.dlc, l.plain_payload, kTestKey, kTestIv));
        write_bytes(fx.out_dir / "dlc.cia", random_bytes(99999, 14));
        engine::patchdlc(fx.job(fx.dir.path / "no such DLC.cia", "dlc.cia"));
        EXPECT_EQ(read_bytes(fx.out_dir / "dlc.cia"), fx.ds.dlc.head);
        EXPECT_EQ(names_in(fx.out_dir), std::set<std::string>{"dlc.cia"});
    }
}

// A full disk in the middle of writing the rebuilt file keeps the older output whole under its
// name and leaves no partial file beside it.
TEST(Patchgame, FullDiskKeepsTheOlderOutput)
{
    rebuild_fixture fx;
    fx.write_patch();
    const buffer older = random_bytes(2000, 15);
    write_bytes(fx.out_dir / "jeu.cia", older);
    // The new file is about 7 KiB.
    EXPECT_EQ(run_under_file_size_limit(4096, [&] { engine::patchgame(fx.job(fx.ds.game_cia, "jeu.cia")); }),
              1);
    EXPECT_EQ(read_bytes(fx.out_dir / "jeu.cia"), older);
    EXPECT_EQ(names_in(fx.out_dir), std::set<std::string>{"jeu.cia"});
}

// A RomFS of tens of MiB comes out the same at one thread and at several, as bspatch makes it,
// with the new bytes made told every few MiB after the stage's start.
TEST(Patchgame, LargeRomfsAtEveryThreadCountWithTheBytesMade)
{
    rebuild_fixture fx;
    fx.ds.game_romfs = random_bytes(20 * 1024 * 1024, 31);
    write_bytes(fx.ds.game_cia, simple_cia(fx.ds.game_romfs));
    // One entry: the old bytes with every 4099th raised by one, then 1000 bytes of extra.
    const std::int64_t n = std::int64_t(fx.ds.game_romfs.size());
    buffer diff(fx.ds.game_romfs.size(), 0);
    for (std::size_t i = 0; i < diff.size(); i += 4099)
        diff[i] = 1;
    const buffer extra = random_bytes(1000, 32);
    fx.ds.game.romfs_delta = write_delta_by_hand({{n, 1000, 0}}, diff, extra, n + 1000);
    fx.write_patch();
    const buffer romfs = run_bspatch(fx.ds.game_romfs, fx.ds.game.romfs_delta);
    ASSERT_EQ(romfs.size(), fx.ds.game_romfs.size() + 1000);

    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        engine::ds_job j = fx.job(fx.ds.game_cia, "jeu.cia");
        j.threads = threads;
        std::vector<engine::progress> events;
        engine::patchgame(j, [&](const engine::progress& p) { events.push_back(p); });
        EXPECT_EQ(read_bytes(fx.out_dir / "jeu.cia"), joined({&fx.ds.game.head, &romfs, &fx.ds.game.foot}));
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[0].bytes_done, 0u);
        std::uint64_t last = 0;
        for (std::size_t i = 1; i < events.size(); ++i) {
            EXPECT_EQ(events[i].stage, engine::progress_stage::rebuild_game);
            EXPECT_EQ(events[i].bytes_total, romfs.size());
            EXPECT_GT(events[i].bytes_done, last);
            last = events[i].bytes_done;
        }
        EXPECT_EQ(last, romfs.size());
        EXPECT_EQ(names_in(fx.out_dir), std::set<std::string>{"jeu.cia"});
    }
}

// A stop asked for at the rebuild's start (the callback throws engine::work_stopped at its first
// event, as a file refused beside the rebuild does) ends it with nothing under the output's name,
// on one thread or several.
TEST(Patchgame, AStopLeavesNoOutput)
{
    rebuild_fixture fx;
    fx.write_patch();
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        engine::ds_job j = fx.job(fx.ds.game_cia, "jeu.cia");
        j.threads = threads;
        EXPECT_THROW(engine::patchgame(j, [](const engine::progress&) { throw engine::work_stopped{}; }),
                     engine::work_stopped);
        EXPECT_TRUE(names_in(fx.out_dir).empty());
    }
}

// A stop asked for halfway through the rebuild (the callback throws engine::work_stopped) leaves
// the output as it was before: an older file stays whole, and no temporary is left beside it.
TEST(Patchgame, StopHalfwayLeavesTheOutputAsItWas)
{
    rebuild_fixture fx;
    fx.ds.game_romfs = random_bytes(20 * 1024 * 1024, 33);
    write_bytes(fx.ds.game_cia, simple_cia(fx.ds.game_romfs));
    const std::int64_t n = std::int64_t(fx.ds.game_romfs.size());
    fx.ds.game.romfs_delta = write_delta_by_hand({{n, 0, 0}}, buffer(fx.ds.game_romfs.size(), 1), {}, n);
    fx.write_patch();

    for (const bool older : {false, true}) {
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(older ? "over an older output, " : "") + std::to_string(threads) + " threads");
            fs::remove_all(fx.out_dir);
            fs::create_directories(fx.out_dir);
            const buffer before = random_bytes(300, 34);
            if (older)
                write_bytes(fx.out_dir / "jeu.cia", before);
            engine::ds_job j = fx.job(fx.ds.game_cia, "jeu.cia");
            j.threads = threads;
            engine::progress stopped_at;
            EXPECT_THROW(engine::patchgame(j, [&](const engine::progress& p) {
                if (p.bytes_done > 0) {
                    stopped_at = p;
                    throw engine::work_stopped{};
                }
            }), engine::work_stopped);
            EXPECT_LT(stopped_at.bytes_done, stopped_at.bytes_total);
            EXPECT_GT(stopped_at.bytes_done, 0u);
            if (older) {
                EXPECT_EQ(read_bytes(fx.out_dir / "jeu.cia"), before);
                EXPECT_EQ(names_in(fx.out_dir), std::set<std::string>{"jeu.cia"});
            } else {
                EXPECT_TRUE(names_in(fx.out_dir).empty());
            }
        }
    }
}
