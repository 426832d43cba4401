// The apply flow without a front end: the digest check, the steps and their outcomes, and the
// texts and cues composed for them.
#include "flow/apply_flow.hpp"
#include "flow/digest_check.hpp"
#include "flow/outcome_texts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/files/fault_point.hpp"
#include "engine/formats/patch_kind.hpp"
#include "engine/streams/md5.hpp"
#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/cia_writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/flow_fixtures.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/patch_writer.hpp"
#include "tests/support/thread_refusal.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

shipped::catalogue texts()
{
    shipped::catalogue t;
    for (const char* key : {"patcherror", "hasherror", "unknowngamepatcherror", "unknowndlcpatcherror",
                            "patchconfirm", "patchconfirmsteam", "steamfolderexisterror",
                            "steampatchwarning", "steampartialnote", "steamwronggame", "patchreleaseerror",
                            "patchdamagederror", "diskspaceerror", "unreadablefileerror"})
        t[key] = std::string(key) + " texte";
    t["gamename"] = "jeu.cia";
    t["dlcname"] = "dlc.cia";
    return t;
}

// A 3DS apply of both sections of `ds` into `folder`/sortie, which it creates.
flow::apply_request ds_request(const ds_fixture& ds, const fs::path& folder)
{
    fs::create_directories(folder / "sortie");
    flow::apply_request request;
    request.kind = engine::patch_kind::ds;
    request.patchpath = ds.patch;
    request.gamepath = ds.game_cia;
    request.dlcpath = ds.dlc_cia;
    request.applypath = folder / "sortie";
    request.key = ds.settings.patch_key;
    request.iv = ds.settings.patch_iv;
    request.threads = 4;
    return request;
}

const std::vector<flow::cue> kObjection = {{flow::cue_call::playsound, "objection"},
                                           {flow::cue_call::queuemusic, "main"}};
const std::vector<flow::cue> kApplied = {{flow::cue_call::playmusic, "applied"}};

TEST(CheckCia, ComparesTheRightRomfsWithItsSetting)
{
    scratch_dir dir;
    const ds_fixture ds = make_ds_fixture(dir.path);
    engine::release_settings capitals = ds.settings;
    for (char& c : capitals.gameromfshash)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    struct one_case {
        const char* name;
        fs::path cia;
        engine::section which;
        engine::release_settings settings;
        bool readable;
        bool matches;
    };
    const std::vector<one_case> cases = {
        {"base game", ds.game_cia, engine::section::game, ds.settings, true, true},
        {"DLC", ds.dlc_cia, engine::section::dlc, ds.settings, true, true},
        {"the DLC as the base game", ds.dlc_cia, engine::section::game, ds.settings, true, false},
        {"setting in capitals", ds.game_cia, engine::section::game, capitals, true, false},
        {"no such file", dir.path / "absent.cia", engine::section::game, ds.settings, false, false},
    };
    for (const one_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<engine::progress> events;
        const flow::digest_outcome o =
            flow::check_cia(c.cia, c.which, c.settings, 2, [&](const engine::progress& p) { events.push_back(p); });
        EXPECT_EQ(o.readable, c.readable);
        EXPECT_EQ(o.matches, c.matches);
        EXPECT_EQ(o.failure.empty(), c.readable);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].stage, engine::progress_stage::digest);
        EXPECT_EQ(events[0].name, c.cia.string());

        const flow::report r = flow::digest_report(o, texts());
        if (c.matches) {
            EXPECT_EQ(r.cues, (std::vector<flow::cue>{{flow::cue_call::playsound, "close"},
                                                      {flow::cue_call::queuemusic, "main"}}));
            EXPECT_EQ(r.opens, flow::popup::none);
        } else {
            EXPECT_EQ(r.cues, kObjection);
            EXPECT_EQ(r.opens, flow::popup::error);
            EXPECT_EQ(r.text, "hasherror texte");
            EXPECT_NE(r.detail.find(c.readable ? o.digest : c.cia.string()), std::string::npos) << r.detail;
        }
    }
}

// A RomFS of tens of MiB is hashed as it is read: the digest of its bytes, the stage's start, then
// the bytes hashed every few MiB up to the whole RomFS, its size as the total.
TEST(CheckCia, ReportsTheBytesHashedOfALargeRomfs)
{
    scratch_dir dir;
    const buffer romfs = random_bytes(20 * 1024 * 1024, 77);
    const fs::path cia = dir.path / "jeu.cia";
    write_bytes(cia, simple_cia(romfs));
    engine::release_settings settings;
    settings.gameromfshash = engine::md5_hex(engine::byte_view(romfs.data(), romfs.size()));
    std::vector<engine::progress> events;
    const flow::digest_outcome o = flow::check_cia(cia, engine::section::game, settings, 2,
                                                   [&](const engine::progress& p) { events.push_back(p); });
    EXPECT_TRUE(o.matches) << o.failure;
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].bytes_done, 0u);
    std::uint64_t last = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].stage, engine::progress_stage::digest);
        EXPECT_EQ(events[i].name, cia.string());
        EXPECT_EQ(events[i].bytes_total, romfs.size());
        EXPECT_GT(events[i].bytes_done, last);
        last = events[i].bytes_done;
    }
    EXPECT_EQ(last, romfs.size());
}

// Both 3DS steps run whatever the first gave; each outcome says what went wrong.
TEST(Apply3ds, EachStepHasItsOwnOutcome)
{
    struct one_case {
        const char* name;
        bool with_game;
        bool with_dlc;
        bool wrong_key;
        bool game_ok;
        bool dlc_ok;
    };
    const std::vector<one_case> cases = {
        {"both", true, true, false, true, true},
        {"wrong key, both", true, true, true, false, false},
        {"wrong key, base game only", true, false, true, false, false},
        {"DLC only", false, true, false, false, true},
        {"nothing chosen", false, false, false, false, false},
    };
    for (const one_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const ds_fixture ds = make_ds_fixture(dir.path);
        flow::apply_request request = ds_request(ds, dir.path);
        request.gamepath = c.with_game ? ds.game_cia : fs::path();
        request.dlcpath = c.with_dlc ? ds.dlc_cia : fs::path();
        if (c.wrong_key)
            request.key[7] ^= 0x80;
        std::vector<engine::progress_stage> stages;
        const flow::apply_outcome o =
            flow::apply(request, texts(), [&](const engine::progress& p) { stages.push_back(p.stage); });

        EXPECT_EQ(o.game.ran, c.with_game);
        EXPECT_EQ(o.dlc.ran, c.with_dlc);
        EXPECT_EQ(o.game.succeeded, c.game_ok);
        EXPECT_EQ(o.dlc.succeeded, c.dlc_ok);
        EXPECT_EQ(o.game.failure.empty(), !c.with_game || c.game_ok) << o.game.failure;
        EXPECT_EQ(o.game.cause.kind, c.with_game && c.wrong_key ? engine::failure_kind::foreign_patch
                                                                 : engine::failure_kind::other);
        EXPECT_EQ(o.dlc.failure.empty(), !c.with_dlc || c.dlc_ok) << o.dlc.failure;
        std::vector<engine::progress_stage> expected;
        if (c.with_game)
            expected.push_back(engine::progress_stage::rebuild_game);
        if (c.with_dlc)
            expected.push_back(engine::progress_stage::rebuild_dlc);
        EXPECT_EQ(stages, expected);
        EXPECT_EQ(o.game.output, c.with_game ? dir.path / "sortie" / "jeu.cia" : fs::path());
        EXPECT_EQ(o.dlc.output, c.with_dlc ? dir.path / "sortie" / "dlc.cia" : fs::path());
        EXPECT_EQ(fs::exists(dir.path / "sortie" / "jeu.cia"), c.game_ok);
        if (c.game_ok) {
            EXPECT_EQ(read_bytes(dir.path / "sortie" / "jeu.cia"), ds.game_output);
        }
        if (c.dlc_ok) {
            EXPECT_EQ(read_bytes(dir.path / "sortie" / "dlc.cia"), ds.dlc_output);
        }
    }
}

// Every outcome and what is shown for it: the failed steps' errors, the kind line, the closing
// report and whether it all succeeded.
TEST(ReportApply, ComposesTheTextsAndCuesOfEveryOutcome)
{
    const auto ds = [](bool game_ran, bool game_ok, bool dlc_ran, bool dlc_ok) {
        flow::apply_outcome o;
        o.kind = engine::patch_kind::ds;
        const auto step = [](bool ran, bool ok, const char* failure, const char* output) {
            flow::step_outcome s;
            s.ran = ran;
            s.succeeded = ok;
            s.failure = ok ? "" : failure;
            s.output = output;
            return s;
        };
        o.game = step(game_ran, game_ok, "cause du jeu", "/sortie é/jeu.cia");
        o.dlc = step(dlc_ran, dlc_ok, "cause du DLC", "/sortie é/dlc.cia");
        return o;
    };
    const auto steam = [](bool ran, bool failed, bool existed, long count, long success) {
        flow::apply_outcome o;
        o.kind = engine::patch_kind::steam;
        o.steam.ran = ran;
        o.steam.failed = failed;
        o.steam.failure = failed ? "copie impossible" : "";
        o.steam.existed = existed;
        o.steam.count = count;
        o.steam.success = success;
        o.steam.applypath = "/jeux/Jeux é/VELDRFRPATCH";
        return o;
    };
    struct one_case {
        const char* name;
        flow::apply_outcome outcome;
        std::vector<std::string> failed;  // texts of the failed steps' errors
        bool kind_line;
        std::string closing;              // empty: none
        bool succeeded;
    };
    const std::vector<one_case> cases = {
        {"3DS success", ds(true, true, false, false), {}, true,
         "patchconfirm texte\nFichier créé : /sortie é/jeu.cia", true},
        {"3DS with DLC success", ds(true, true, true, true), {}, true,
         "patchconfirm texte\nFichiers créés : /sortie é/jeu.cia, /sortie é/dlc.cia", true},
        {"3DS base game fails", ds(true, false, false, false), {"unknowngamepatcherror texte"}, true, "", false},
        {"3DS DLC fails", ds(true, true, true, false), {"unknowndlcpatcherror texte"}, false, "", false},
        {"3DS both fail", ds(true, false, true, false),
         {"unknowngamepatcherror texte", "unknowndlcpatcherror texte"}, false, "", false},
        {"3DS DLC only", ds(false, false, true, true), {}, true,
         "patchconfirm texte\nFichier créé : /sortie é/dlc.cia", true},
        {"Steam success", steam(true, false, false, 5, 5), {}, true,
         "patchconfirmsteam texte\nDossier créé : /jeux/Jeux é/VELDRFRPATCH", true},
        {"Steam with no entry", steam(true, false, false, 0, 0), {}, true,
         "patchconfirmsteam texte\nDossier créé : /jeux/Jeux é/VELDRFRPATCH", true},
        {"Steam partial", steam(true, false, false, 5, 3), {}, true,
         "Seuls 3/5 steampatchwarning texte\nsteampartialnote texte", false},
        {"Steam folder that is not the game", [&] {
             flow::apply_outcome o = steam(true, false, false, 5, 0);
             o.steam.wrong_installation = true;
             return o;
         }(), {}, true, "steamwronggame texte", false},
        {"Steam folder exists", steam(true, false, true, -1, -1), {}, true,
         "Le dossier\n/jeux/Jeux é/VELDRFRPATCH\nsteamfolderexisterror texte", false},
        {"Steam step fails", steam(true, true, false, 0, 0), {"unknowngamepatcherror texte"}, true, "", false},
        {"Steam step not run", steam(false, false, false, 0, 0), {}, true, "", false},
    };
    for (const one_case& c : cases) {
        SCOPED_TRACE(c.name);
        const flow::apply_report r = flow::report_apply(c.outcome, texts());
        std::vector<std::string> failed;
        for (const flow::report& f : r.failed_steps) {
            failed.push_back(f.text);
            EXPECT_EQ(f.cues, kObjection);
            EXPECT_EQ(f.opens, flow::popup::error);
            EXPECT_FALSE(f.detail.empty());
        }
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(r.kind_line, c.kind_line);
        EXPECT_EQ(r.succeeded, c.succeeded);
        ASSERT_EQ(r.closing.has_value(), !c.closing.empty());
        if (r.closing) {
            EXPECT_EQ(r.closing->text, c.closing);
            EXPECT_EQ(r.closing->cues, c.succeeded ? kApplied : kObjection);
            EXPECT_EQ(r.closing->opens, c.succeeded ? flow::popup::success : flow::popup::error);
            EXPECT_TRUE(r.closing->detail.empty());
        }
    }

    // A text that the catalogue lacks fails, naming its key.
    shipped::catalogue short_one = texts();
    short_one.erase("steampatchwarning");
    EXPECT_NE(message_of([&] { flow::report_apply(steam(true, false, false, 5, 3), short_one); })
                  .find("steampatchwarning"),
              std::string::npos);
    EXPECT_NE(message_of([&] { flow::require_texts(engine::patch_kind::steam, short_one); }).find("steampatchwarning"),
              std::string::npos);
    EXPECT_NO_THROW(flow::require_texts(engine::patch_kind::ds, short_one));
}

// A patch whose bytes were read already gives the kind that the file gives.
TEST(KindOfHeader, AgreesWithTheFileHeader)
{
    scratch_dir dir;
    const std::vector<buffer> headers = {
        {'Q', 'Z', 'P', 0, 0x00, 0x01}, {'Q', 'Z', 'P', 0, 0x00, 0x53, 1, 2}, {'Q', 'Z', 'P', 0, 0x00},
        {'Q', 'Z', 'P', 0, 0x01, 0x01}, {'Q', 'Z', 'P', 1, 0x00, 0x53},       {},
        {'q', 'Z', 'P', 0, 0x00, 0x01}, {'Q', 'Z', 'P', 0, 0x00, 0x02},
    };
    for (std::size_t i = 0; i < headers.size(); ++i) {
        SCOPED_TRACE(i);
        const fs::path file = dir.path / ("p" + std::to_string(i));
        write_bytes(file, headers[i]);
        EXPECT_EQ(engine::kind_of_header(headers[i]), engine::getpatchkind(file));
    }
}

// Running out of memory is told as such, with what the work was doing.
TEST(ApplySteam, RunningOutOfMemoryNamesTheStage)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers do not run under an address-space limit";
#else
    scratch_dir dir;
    const steam_fixture steam = make_steam_fixture(dir.path);
    // A patch that says it holds 4 GiB (a hole in the file): reading it asks for that much memory.
    {
        const int fd = ::open(steam.patch.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(4) << 30), 0);
        ::close(fd);
    }
    flow::apply_request request;
    request.kind = engine::patch_kind::steam;
    request.patchpath = steam.patch;
    request.gamepath = steam.install;
    request.threads = 4;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // What the process holds now, and 1 GiB more.
        std::ifstream status("/proc/self/status");
        std::string line;
        rlim_t held = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0)
                held = rlim_t(std::stoull(line.substr(7))) * 1024;
        const struct rlimit limit = {held + (rlim_t(1) << 30), held + (rlim_t(1) << 30)};
        if (held == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(77);
        const flow::apply_outcome o = flow::apply(request, {});
        const std::string said = (o.steam.failed ? "failed: " : "ran: ") + o.steam.failure;
        (void)!::write(fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char chunk[512];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot limit the address space here";
    // The message says how much was asked for: at least the patch's 4 GiB.
    const std::string stage = "failed: not enough memory while reading the patch " + steam.patch.string() + " (";
    ASSERT_EQ(said.substr(0, stage.size()), stage) << said;
    const std::string rest = said.substr(stage.size());
    ASSERT_NE(rest.find(" bytes asked for)"), std::string::npos) << said;
    EXPECT_GE(std::stoull(rest), std::uint64_t(4) << 30) << said;
#endif
}

}  // namespace

namespace {

// A base-game CIA file of 12 MiB and a patch whose delta copies its RomFS: enough bytes for
// progress events in the middle of the digest check and of the rebuild.
struct large_ds {
    scratch_dir dir;
    fs::path cia = dir.path / "jeu é.cia";
    fs::path patch = dir.path / "correctif.qzpatch";
    fs::path out = dir.path / "sortie";
    // The same bytes for every case, made once.
    static const buffer& romfs()
    {
        static const buffer bytes = random_bytes(12 << 20, 31);
        return bytes;
    }
    static const buffer& head()
    {
        static const buffer bytes = random_bytes(900, 32);
        return bytes;
    }
    cia_layout layout = simple_cia_layout(romfs());
    engine::release_settings settings;

    large_ds()
    {
        static const buffer cia_bytes = make_cia(simple_cia_layout(romfs()));
        static const buffer patch_bytes = [] {
            const std::int64_t size = std::int64_t(romfs().size());
            const buffer delta = write_delta_by_hand({{size, 0, 0}}, buffer(romfs().size(), 0), {}, size);
            return make_3ds_patch(ds_section{head(), delta, {}}, ds_section{});
        }();
        write_bytes(cia, cia_bytes);
        write_bytes(patch, patch_bytes);
        fs::create_directories(out);
        settings.patch_key = kTestKey;
        settings.patch_iv = kTestIv;
        settings.gameromfshash = engine::md5_hex(engine::byte_view(romfs().data(), romfs().size()));
    }

    buffer expected() const
    {
        buffer whole = head();
        whole.insert(whole.end(), romfs().begin(), romfs().end());
        return whole;
    }

    flow::apply_request request(unsigned threads) const
    {
        flow::apply_request r;
        r.kind = engine::patch_kind::ds;
        r.patchpath = patch;
        r.gamepath = cia;
        r.applypath = out;
        r.key = kTestKey;
        r.iv = kTestIv;
        r.threads = threads;
        return r;
    }
};

// What happens to the CIA file while it is being patched.
enum class change { rewrite, truncate, rename_over };

void make_change(const large_ds& ds, change what)
{
    const std::uint64_t romfs_at = romfs_place_of(ds.layout).offset;
    switch (what) {
    case change::rewrite: {
        // The first RomFS bytes, hashed already, rewritten in place with the same size.
        const int fd = ::open(ds.cia.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const buffer other = random_bytes(4096, 34);
        ASSERT_EQ(::pwrite(fd, other.data(), other.size(), off_t(romfs_at)), ssize_t(other.size()));
        ::close(fd);
        break;
    }
    case change::truncate:
        fs::resize_file(ds.cia, romfs_at + (1 << 20));
        break;
    case change::rename_over: {
        const fs::path other = ds.dir.path / "autre.cia";
        write_bytes(other, simple_cia(random_bytes(4096, 35)));
        fs::rename(other, ds.cia);
        break;
    }
    }
}

// When the change comes, told by the progress events.
enum class moment { during_hash, after_hash, during_rebuild };

bool is_moment(const engine::progress& p, moment when)
{
    const bool middle = p.bytes_done > 0 && p.bytes_done < p.bytes_total;
    switch (when) {
    case moment::during_hash:
        return p.stage == engine::progress_stage::digest && middle;
    case moment::after_hash:
        return p.stage == engine::progress_stage::digest && p.bytes_done > 0 && p.bytes_done == p.bytes_total;
    case moment::during_rebuild:
        return p.stage == engine::progress_stage::rebuild_game && middle;
    }
    return false;
}

// The output folder holds the patched file when `succeeded`, and nothing at all otherwise (no
// temporary file either).
void expect_output(const large_ds& ds, bool succeeded)
{
    if (succeeded) {
        EXPECT_EQ(names_in(ds.out), std::set<std::string>{"jeu.cia"});
        EXPECT_EQ(read_bytes(ds.out / "jeu.cia"), ds.expected());
    } else {
        EXPECT_EQ(names_in(ds.out), std::set<std::string>{});
    }
}

}  // namespace

// The file checked is the file patched: a CIA file changed in place, cut short or replaced by
// another at any moment of the apply, from its digest check to its last read, leaves no output
// and says so. (A file renamed over it could not change the bytes read, since the apply reads the
// opening that was checked, but the checked file's change time moves as it loses its name.) Both
// front ends' ways, at 1 and 8 threads: corvane-patch's (apply_checked, the check before or
// beside the rebuild) and the window's (checked when chosen, applied later).
TEST(ApplyChecked, AChangedInputLeavesNoOutput)
{
    struct one_case {
        const char* name;
        bool window;  // checked first, as the window does when the file is chosen
        moment when;
        change what;
        bool succeeds;
    };
    const std::vector<one_case> cases = {
        {"rewritten during the hash", false, moment::during_hash, change::rewrite, false},
        {"rewritten after the hash", false, moment::after_hash, change::rewrite, false},
        {"cut short after the hash", false, moment::after_hash, change::truncate, false},
        {"renamed over during the hash", false, moment::during_hash, change::rename_over, false},
        {"window: rewritten during the hash", true, moment::during_hash, change::rewrite, false},
        {"window: rewritten between the check and the apply", true, moment::after_hash, change::rewrite, false},
        {"window: rewritten during the rebuild", true, moment::during_rebuild, change::rewrite, false},
        {"window: cut short during the rebuild", true, moment::during_rebuild, change::truncate, false},
        {"window: renamed over between the check and the apply", true, moment::after_hash, change::rename_over, false},
    };
    for (const unsigned threads : {1u, 8u}) {
        for (const one_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            const large_ds ds;
            bool changed = false;
            const engine::progress_callback on_progress = [&](const engine::progress& p) {
                if (!changed && is_moment(p, c.when)) {
                    changed = true;
                    make_change(ds, c.what);
                }
            };
            flow::apply_outcome applied;
            if (c.window) {
                const flow::digest_outcome checked =
                    flow::check_cia(ds.cia, engine::section::game, ds.settings, threads, on_progress);
                ASSERT_TRUE(checked.matches) << checked.failure;
                flow::apply_request request = ds.request(threads);
                request.game_cia = checked.file;
                applied = flow::apply(request, texts(), on_progress);
            } else {
                flow::checked_apply outcome =
                    flow::apply_checked(ds.request(threads), texts(), ds.settings, on_progress);
                ASSERT_FALSE(outcome.refused) << outcome.refused->failure;
                applied = outcome.applied;
            }
            EXPECT_TRUE(changed);
            EXPECT_EQ(applied.game.succeeded, c.succeeds) << applied.game.failure;
            if (c.what != change::truncate) {
                EXPECT_EQ(applied.game.failure, ds.cia.string() + " changed while it was being patched; try again");
            }
            expect_output(ds, c.succeeds);
        }
    }
}

namespace {

std::atomic<bool> g_check_done{false};

// Holds the rebuild back, before its first chunk, until the check beside it has given its verdict.
void wait_for_the_check(const char* step)
{
    if (std::strcmp(step, "ds-payload-decrypted") != 0)
        return;
    for (int waited = 0; waited < 10000 && !g_check_done; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the verdict follows its last event
}

}  // namespace

// A CIA file that is not the expected one is refused with nothing written, whether its check
// runs before the rebuild (1 thread) or beside it (2 or 8), where the refusal also stops the rebuild
// at its next event.
TEST(ApplyChecked, ARefusedFileLeavesNoOutput)
{
    for (const unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const large_ds ds;
        engine::release_settings other = ds.settings;
        other.gameromfshash = std::string(32, '0');
        std::vector<engine::progress_stage> stages;
        std::mutex stages_lock;  // the check beside the rebuild tells from its own thread
        g_check_done = false;
        engine::set_fault_hook(wait_for_the_check);
        const flow::checked_apply outcome =
            flow::apply_checked(ds.request(threads), texts(), other, [&](const engine::progress& p) {
                const std::lock_guard<std::mutex> hold(stages_lock);
                stages.push_back(p.stage);
                if (p.stage == engine::progress_stage::digest && p.bytes_total > 0 && p.bytes_done == p.bytes_total)
                    g_check_done = true;
            });
        engine::set_fault_hook(nullptr);
        ASSERT_TRUE(outcome.refused);
        // Before: the rebuild never ran. Beside: it stopped on its way, before its output was done.
        EXPECT_EQ(outcome.applied.game.ran, threads > 1);
        EXPECT_EQ(outcome.applied.game.stopped, threads > 1) << outcome.applied.game.failure;
        EXPECT_TRUE(outcome.refused->readable);
        EXPECT_FALSE(outcome.refused->matches);
        EXPECT_EQ(outcome.refused->digest, ds.settings.gameromfshash);
        // No event of a rebuild that was refused reaches the caller.
        for (const engine::progress_stage s : stages)
            EXPECT_EQ(s, engine::progress_stage::digest);
        expect_output(ds, false);

        // A file that cannot be opened is refused as its check words it.
        const flow::checked_apply absent = [&] {
            flow::apply_request r = ds.request(threads);
            r.gamepath = ds.dir.path / "absent.cia";
            return flow::apply_checked(r, texts(), ds.settings);
        }();
        ASSERT_TRUE(absent.refused);
        EXPECT_FALSE(absent.refused->readable);
        EXPECT_NE(absent.refused->failure.find("absent.cia"), std::string::npos) << absent.refused->failure;
    }
}

// When the system gives no thread for the check beside the rebuild, the check comes first: the
// same outputs, the same refusal, and nothing fails for want of a thread.
TEST(ApplyChecked, WithoutAThreadToSpareTheCheckComesFirst)
{
    for (const bool matching : {true, false}) {
        SCOPED_TRACE(matching ? "the expected file" : "another file");
        const large_ds ds;
        engine::release_settings settings = ds.settings;
        if (!matching)
            settings.gameromfshash = std::string(32, '0');
        const thread_refusal refusal(0);
        const flow::checked_apply outcome = flow::apply_checked(ds.request(8), texts(), settings);
        EXPECT_EQ(outcome.refused.has_value(), !matching);
        EXPECT_EQ(outcome.applied.game.ran, matching);  // never started before the verdict
        EXPECT_EQ(outcome.applied.game.succeeded, matching) << outcome.applied.game.failure;
        expect_output(ds, matching);
    }
}

// What failed tells its cause: a payload that the key does not open or whose pieces do not fit it,
// a damaged delta, a file that cannot be read, a full disk. Each gets the advice that fits it,
// naming the file or the folder where it has one.
TEST(ApplyFlow, FailuresGiveTheAdviceOfTheirCause)
{
    struct one_case {
        const char* name;
        // Spoils the inputs made in `place`; gives the path the advice names ("" for none).
        std::function<fs::path(const fs::path& place, ds_fixture& ds, flow::apply_request& request)> spoil;
        engine::failure_kind kind;
        std::string text;  // the error's text, before the path it names
    };
    const std::vector<one_case> cases = {
        {"wrong key",
         [](const fs::path&, ds_fixture&, flow::apply_request& request) {
             request.key[3] ^= 0x40;
             return fs::path();
         },
         engine::failure_kind::foreign_patch, "patchreleaseerror texte"},
        {"pieces that run past the payload",
         [](const fs::path&, ds_fixture& ds, flow::apply_request&) {
             // The base game's RomFS piece made to start 8 bytes before the payload's end.
             buffer patch = read_bytes(ds.patch);
             const std::uint64_t plain = engine::decrypt(engine::getpayload(ds.patch), ds.settings.patch_key,
                                                         ds.settings.patch_iv).size();
             const std::uint32_t at = std::uint32_t(plain - 8);
             for (int i = 0; i < 4; ++i)
                 patch[16 + 8 + i] = std::uint8_t(at >> (8 * i));
             write_bytes(ds.patch, patch);
             return fs::path();
         },
         engine::failure_kind::foreign_patch, "patchreleaseerror texte"},
        {"damaged delta",
         [](const fs::path&, ds_fixture& ds, flow::apply_request&) {
             write_bytes(ds.patch, make_3ds_patch(ds_section{{1, 2}, bytes_of("pas un delta"), {3}},
                                                  ds_section{{1, 2}, bytes_of("pas un delta"), {3}}));
             return fs::path();
         },
         engine::failure_kind::damaged_patch, "patchdamagederror texte"},
        {"base-game file gone since it was checked",
         [](const fs::path&, ds_fixture& ds, flow::apply_request&) {
             fs::remove(ds.game_cia);
             return ds.game_cia;
         },
         engine::failure_kind::unreadable, "unreadablefileerror texte"},
        {"full disk",
         [](const fs::path& place, ds_fixture&, flow::apply_request& request) {
             request.applypath = place / "plein";
             return request.applypath;
         },
         engine::failure_kind::no_space, "diskspaceerror texte"},
    };
    for (const one_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        ds_fixture ds = make_ds_fixture(dir.path);
        flow::apply_request request = ds_request(ds, dir.path);
        request.dlcpath.clear();
        const fs::path named = c.spoil(dir.path, ds, request);
        std::unique_ptr<small_tmpfs> full;
        if (c.kind == engine::failure_kind::no_space) {
            fs::create_directories(request.applypath);
            full = std::make_unique<small_tmpfs>(64 * 1024, request.applypath);
            if (!full->mounted)
                continue;  // no privilege to mount a small disk here
            write_bytes(request.applypath / "plein.bin", buffer(60 * 1024, 7));
        }

        const flow::apply_outcome o = flow::apply(request, texts());
        ASSERT_TRUE(o.game.ran);
        EXPECT_FALSE(o.game.succeeded);
        EXPECT_EQ(o.game.cause.kind, c.kind) << o.game.failure;
        EXPECT_EQ(o.game.cause.path, named) << o.game.failure;
        const flow::apply_report r = flow::report_apply(o, texts());
        ASSERT_EQ(r.failed_steps.size(), 1u);
        EXPECT_EQ(r.failed_steps[0].text, named.empty() ? c.text : c.text + "\n" + named.string());
        EXPECT_EQ(r.failed_steps[0].detail, o.game.failure);

        // A catalogue without that advice keeps the step's own text.
        shipped::catalogue older = texts();
        for (const char* key : {"patchreleaseerror", "patchdamagederror", "diskspaceerror", "unreadablefileerror"})
            older.erase(key);
        EXPECT_EQ(flow::report_apply(o, older).failed_steps.at(0).text, "unknowngamepatcherror texte");
    }

    // Steam: a listed file that cannot be read is named.
    scratch_dir dir;
    const steam_fixture steam = make_steam_fixture(dir.path);
    const fs::path gone = steam.install / "nativeDX11x64" / "ui.pak";
    fs::remove(gone);
    flow::apply_request request;
    request.kind = engine::patch_kind::steam;
    request.patchpath = steam.patch;
    request.gamepath = steam.install;
    const flow::apply_outcome o = flow::apply(request, texts());
    EXPECT_EQ(o.steam.cause.kind, engine::failure_kind::unreadable) << o.steam.failure;
    EXPECT_EQ(o.steam.cause.path, gone) << o.steam.failure;
    EXPECT_EQ(flow::report_apply(o, texts()).failed_steps.at(0).text, "unreadablefileerror texte\n" + gone.string());
}

// Each cause and the text it gives, in every step: the DLC step's advice is the same, the causes
// that the steps' own texts cover keep them.
TEST(ReportApply, EachCauseHasItsText)
{
    struct one_case {
        engine::failure_kind kind;
        fs::path path;
        std::string game;  // the base-game and Steam steps' text
        std::string dlc;
    };
    const std::vector<one_case> cases = {
        {engine::failure_kind::other, {}, "unknowngamepatcherror texte", "unknowndlcpatcherror texte"},
        {engine::failure_kind::unwritable, "/sortie/jeu.cia", "unknowngamepatcherror texte",
         "unknowndlcpatcherror texte"},
        {engine::failure_kind::input_changed, "/jeux/jeu é.cia", "unknowngamepatcherror texte",
         "unknowndlcpatcherror texte"},
        {engine::failure_kind::foreign_patch, {}, "patchreleaseerror texte", "patchreleaseerror texte"},
        {engine::failure_kind::damaged_patch, {}, "patchdamagederror texte", "patchdamagederror texte"},
        {engine::failure_kind::no_space, "/sortie é", "diskspaceerror texte\n/sortie é", "diskspaceerror texte\n/sortie é"},
        {engine::failure_kind::unreadable, "/jeux/jeu é.cia", "unreadablefileerror texte\n/jeux/jeu é.cia",
         "unreadablefileerror texte\n/jeux/jeu é.cia"},
    };
    for (const one_case& c : cases) {
        SCOPED_TRACE(c.game);
        flow::apply_outcome ds;
        ds.kind = engine::patch_kind::ds;
        ds.game.ran = ds.dlc.ran = true;
        ds.game.failure = ds.dlc.failure = "cause";
        ds.game.cause = ds.dlc.cause = {c.kind, c.path};
        const flow::apply_report shown = flow::report_apply(ds, texts());
        ASSERT_EQ(shown.failed_steps.size(), 2u);
        EXPECT_EQ(shown.failed_steps[0].text, c.game);
        EXPECT_EQ(shown.failed_steps[1].text, c.dlc);

        flow::apply_outcome steam;
        steam.kind = engine::patch_kind::steam;
        steam.steam.ran = true;
        steam.steam.failed = true;
        steam.steam.cause = {c.kind, c.path};
        EXPECT_EQ(flow::report_apply(steam, texts()).failed_steps.at(0).text, c.game);
    }
}

// A stop asked for through the progress callback ends the apply at once and quietly: no step after
// it, no output, nothing to report.
TEST(ApplyFlow, StopEndsTheApplyQuietlyWithNothingLeft)
{
    scratch_dir dir;
    const ds_fixture ds = make_ds_fixture(dir.path);
    flow::apply_request request = ds_request(ds, dir.path);
    std::vector<engine::progress_stage> stages;
    const auto stop = [&](const engine::progress& p) {
        stages.push_back(p.stage);
        throw engine::work_stopped{};
    };
    const flow::apply_outcome o = flow::apply(request, texts(), stop);
    EXPECT_TRUE(o.stopped);
    EXPECT_TRUE(o.game.stopped);
    EXPECT_FALSE(o.game.succeeded);
    EXPECT_FALSE(o.dlc.ran);
    EXPECT_EQ(stages, std::vector<engine::progress_stage>{engine::progress_stage::rebuild_game});
    EXPECT_TRUE(fs::is_empty(dir.path / "sortie"));
    const flow::apply_report r = flow::report_apply(o, texts());
    EXPECT_TRUE(r.failed_steps.empty());
    EXPECT_FALSE(r.kind_line);
    EXPECT_FALSE(r.closing);

    const steam_fixture steam = make_steam_fixture(dir.path);
    request.kind = engine::patch_kind::steam;
    request.patchpath = steam.patch;
    request.gamepath = steam.install;
    const flow::apply_outcome s = flow::apply(request, texts(), stop);
    EXPECT_TRUE(s.stopped);
    EXPECT_TRUE(s.steam.stopped);
    EXPECT_FALSE(s.steam.failed);
    EXPECT_FALSE(fs::exists(steam.output));
    const flow::apply_report rs = flow::report_apply(s, texts());
    EXPECT_TRUE(rs.failed_steps.empty());
    EXPECT_FALSE(rs.kind_line);
    EXPECT_FALSE(rs.closing);

    // A digest check lets the stop through too.
    EXPECT_THROW(flow::check_cia(ds.game_cia, engine::section::game, ds.settings, 2, stop), engine::work_stopped);
}
