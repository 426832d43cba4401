// Applies killed at every named point of their writes, in turn: whatever the moment, the files
// under their final names are the old ones or the complete new ones, and the next apply takes up
// what was left and leaves nothing temporary behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/files/fault_point.hpp"
#include "engine/files/thread_count.hpp"
#include "engine/jobs/rebuild.hpp"
#include "engine/jobs/steam.hpp"
#include "flow/apply_flow.hpp"
#include "flow/outcome_texts.hpp"
#include "tests/support/files.hpp"
#include "tests/support/flow_fixtures.hpp"
#include "tests/support/patch_writer.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The hook's state: a run records the points it passes, or is killed at one occurrence of one.
std::vector<std::string> passed;
std::string kill_step;
int kill_occurrence = 0;
int seen_of_step = 0;

void record(const char* step)
{
    passed.emplace_back(step);
}

void kill_at(const char* step)
{
    if (kill_step == step && ++seen_of_step == kill_occurrence)
        ::kill(::getpid(), SIGKILL);
}

struct hook_reset {
    ~hook_reset() { engine::set_fault_hook(nullptr); }
};

// Each point of `steps` with its occurrence number, in the order passed.
std::vector<std::pair<std::string, int>> occurrences(const std::vector<std::string>& steps)
{
    std::map<std::string, int> count;
    std::vector<std::pair<std::string, int>> out;
    for (const std::string& s : steps)
        out.emplace_back(s, ++count[s]);
    return out;
}

// Runs `work` in a child that is killed at the given occurrence of `step`; gives whether it was.
bool killed_in_child(const std::string& step, int occurrence, const std::function<void()>& work)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        kill_step = step;
        kill_occurrence = occurrence;
        seen_of_step = 0;
        engine::set_fault_hook(kill_at);
        try {
            work();
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Every regular file under `root`, relative path -> content; links and folders are not files.
std::map<std::string, buffer> files_under(const fs::path& root)
{
    std::map<std::string, buffer> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (fs::is_regular_file(fs::symlink_status(e.path())))
            files[fs::relative(e.path(), root).string()] = read_bytes(e.path());
    return files;
}

engine::ds_job job_for(const ds_fixture& ds, const fs::path& output)
{
    engine::ds_job job;
    job.patchpath = ds.patch;
    job.ciapath = ds.game_cia;
    job.applypath = output;
    job.outname = "jeu.cia";
    job.key = ds.settings.patch_key;
    job.iv = ds.settings.patch_iv;
    return job;
}

}  // namespace

TEST(FaultInjection, KilledRebuildLeavesTheOldOutputOrTheNewOne)
{
    scratch_dir dir;
    const ds_fixture ds = make_ds_fixture(dir.path);
    const fs::path output = dir.path / "sortie";
    fs::create_directories(output);
    const buffer old_output = bytes_of("ancienne sortie");

    std::vector<std::string> steps;
    {
        const hook_reset reset;
        passed.clear();
        engine::set_fault_hook(record);
        engine::patchgame(job_for(ds, output));
        steps = passed;
    }
    for (const char* point : {"ds-payload-decrypted", "ds-output-complete", "output-linked"})
        EXPECT_NE(std::find(steps.begin(), steps.end(), point), steps.end()) << point;

    for (const auto& [step, occurrence] : occurrences(steps)) {
        SCOPED_TRACE(step + " #" + std::to_string(occurrence));
        write_bytes(output / "jeu.cia", old_output);
        ASSERT_TRUE(killed_in_child(step, occurrence, [&] { engine::patchgame(job_for(ds, output)); }));
        const buffer after_kill = read_bytes(output / "jeu.cia");
        EXPECT_TRUE(after_kill == old_output || after_kill == ds.game_output);

        engine::patchgame(job_for(ds, output));
        EXPECT_EQ(read_bytes(output / "jeu.cia"), ds.game_output);
        EXPECT_EQ(names_in(output), std::set<std::string>{"jeu.cia"});
    }
}

TEST(FaultInjection, KilledSteamApplyLeavesNoOutputFolderOrAWholeOne)
{
    scratch_dir dir;
    const steam_fixture st = make_steam_fixture(dir.path);
    const fs::path games = st.install.parent_path();
    const auto apply = [&] {
        fs::path applypath;
        return engine::patchsteam(st.install, st.patch, applypath, {}, engine::default_thread_count());
    };

    std::vector<std::string> steps;
    {
        const hook_reset reset;
        passed.clear();
        engine::set_fault_hook(record);
        apply();
        steps = passed;
        fs::remove_all(st.output);
    }
    for (const char* point : {"steam-copied", "steam-file-replacing", "steam-file-replaced", "steam-placing"})
        EXPECT_NE(std::find(steps.begin(), steps.end(), point), steps.end()) << point;

    for (const auto& [step, occurrence] : occurrences(steps)) {
        SCOPED_TRACE(step + " #" + std::to_string(occurrence));
        const bool killed = killed_in_child(step, occurrence, apply);
        // The copy's last syncs start threads only when the system has other writes pending, so
        // a late thread start may not come in this run: the apply then ended whole.
        if (!killed && step == "thread-start") {
            EXPECT_EQ(files_under(st.output), st.expected);
            fs::remove_all(st.output);
            continue;
        }
        ASSERT_TRUE(killed);
        // Every point comes before the copy takes its name: a kill never leaves VELDRFRPATCH.
        EXPECT_FALSE(fs::exists(fs::symlink_status(st.output)));

        const engine::steam_result r = apply();
        EXPECT_EQ(r.count, st.listed);
        EXPECT_EQ(r.success, st.patched);
        EXPECT_EQ(files_under(st.output), st.expected);
        EXPECT_EQ(names_in(games), (std::set<std::string>{"VELDR", "VELDRFRPATCH"}));
        fs::remove_all(st.output);
    }
}

// Another apply that names VELDRFRPATCH while this one finishes: this one reports the existing
// folder with the window's text, and leaves the other's folder as it is.
TEST(FaultInjection, FolderNamedByAnotherApplyIsReportedAsExisting)
{
    scratch_dir dir;
    const steam_fixture st = make_steam_fixture(dir.path);
    static fs::path other;
    other = st.output;
    const hook_reset reset;
    engine::set_fault_hook([](const char* step) {
        if (std::string(step) == "steam-placing" && !fs::exists(other)) {
            fs::create_directory(other);
            write_bytes(other / "autre.txt", bytes_of("autre"));
        }
    });
    flow::apply_request request;
    request.kind = engine::patch_kind::steam;
    request.patchpath = st.patch;
    request.gamepath = st.install;
    request.threads = engine::default_thread_count();
    const flow::apply_outcome outcome = flow::apply_steam(request);
    EXPECT_TRUE(outcome.steam.existed);
    EXPECT_FALSE(outcome.steam.failed);

    shipped::catalogue texts;
    for (const char* key : {"unknowngamepatcherror", "patchconfirmsteam", "steamfolderexisterror",
                            "steampatchwarning", "steampartialnote", "steamwronggame"})
        texts[key] = std::string(key) + " texte";
    const flow::apply_report report = flow::report_apply(outcome, texts);
    ASSERT_TRUE(report.closing);
    EXPECT_EQ(report.closing->text, "Le dossier\n" + st.output.string() + "\nsteamfolderexisterror texte");
    EXPECT_EQ(names_in(st.output), std::set<std::string>{"autre.txt"});
    EXPECT_EQ(names_in(st.install.parent_path()), (std::set<std::string>{"VELDR", "VELDRFRPATCH"}));
}
