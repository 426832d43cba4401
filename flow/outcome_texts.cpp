#include "flow/outcome_texts.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace flow {
namespace {

report error_report(const shipped::catalogue& texts, const std::string& key)
{
    report r;
    r.cues = {{cue_call::playsound, "objection"}, {cue_call::queuemusic, "main"}};
    r.opens = popup::error;
    r.text = shipped::message(texts, key);
    return r;
}

report success_report(const shipped::catalogue& texts, const std::string& key)
{
    report r;
    r.cues = {{cue_call::playmusic, "applied"}};
    r.opens = popup::success;
    r.text = shipped::message(texts, key);
    return r;
}

// The line under a success text that names what was made.
std::string made_line(const std::vector<std::filesystem::path>& made, bool folder)
{
    std::string line = folder ? "Dossier créé : " : made.size() > 1 ? "Fichiers créés : " : "Fichier créé : ";
    for (std::size_t i = 0; i < made.size(); ++i)
        line += (i == 0 ? "" : ", ") + made[i].string();
    return line;
}

// The catalogue text for a failure of one cause, and whether the thing it names follows on its
// own line; none for the causes that the step's own text covers.
struct cause_text {
    const char* key;
    bool names_path;
};
std::optional<cause_text> text_for(engine::failure_kind kind)
{
    switch (kind) {
    case engine::failure_kind::foreign_patch:
        return cause_text{"patchreleaseerror", false};
    case engine::failure_kind::damaged_patch:
        return cause_text{"patchdamagederror", false};
    case engine::failure_kind::no_space:
        return cause_text{"diskspaceerror", true};
    case engine::failure_kind::unreadable:
        return cause_text{"unreadablefileerror", true};
    case engine::failure_kind::unwritable:
    case engine::failure_kind::input_changed:
    case engine::failure_kind::other:
        break;
    }
    return std::nullopt;
}

// A failed step: the advice that fits its cause where the catalogue has it, else the step's own
// text.
report step_failure(const shipped::catalogue& texts, const std::string& key, const std::string& failure,
                    const engine::failure_cause& cause)
{
    report r = error_report(texts, key);
    const std::optional<cause_text> fits = text_for(cause.kind);
    if (fits && texts.count(fits->key) != 0) {
        r.text = shipped::message(texts, fits->key);
        if (fits->names_path && !cause.path.empty())
            (r.text += '\n') += cause.path.string();
    }
    r.detail = failure;
    return r;
}

}  // namespace

void require_texts(engine::patch_kind kind, const shipped::catalogue& texts)
{
    const std::vector<std::string> ds = {"hasherror", "gamename", "dlcname", "unknowngamepatcherror",
                                         "unknowndlcpatcherror", "patchconfirm"};
    const std::vector<std::string> steam = {"unknowngamepatcherror", "steamfolderexisterror",
                                            "steampatchwarning", "steampartialnote",
                                            "steamwronggame", "patchconfirmsteam"};
    for (const std::string& key : kind == engine::patch_kind::ds ? ds : steam)
        shipped::message(texts, key);
}

report digest_report(const digest_outcome& outcome, const shipped::catalogue& texts)
{
    if (outcome.matches) {
        report kept;
        kept.cues = {{cue_call::playsound, "close"}, {cue_call::queuemusic, "main"}};
        return kept;
    }
    report refused = error_report(texts, "hasherror");
    if (!outcome.readable) {
        refused.detail = outcome.failure;
    } else {
        const bool dlc = outcome.which == engine::section::dlc;
        refused.detail = std::string(dlc ? "DLC" : "base-game") + " RomFS" +
                         (outcome.cia.empty() ? "" : " of " + outcome.cia.string()) + " has MD5 " +
                         outcome.digest + ", not " + (dlc ? "dlcromfshash " : "gameromfshash ") +
                         outcome.expected;
    }
    return refused;
}

apply_report report_apply(const apply_outcome& outcome, const shipped::catalogue& texts)
{
    apply_report shown;
    // Stopped on request: the program is closing, and says nothing more.
    if (outcome.stopped)
        return shown;
    if (outcome.kind == engine::patch_kind::ds) {
        if (outcome.game.ran && !outcome.game.succeeded)
            shown.failed_steps.push_back(step_failure(texts, "unknowngamepatcherror", outcome.game.failure, outcome.game.cause));
        if (outcome.dlc.ran && !outcome.dlc.succeeded) {
            // A failed DLC step ends the apply before its kind line.
            shown.failed_steps.push_back(step_failure(texts, "unknowndlcpatcherror", outcome.dlc.failure, outcome.dlc.cause));
            return shown;
        }
        shown.kind_line = true;
        // The success comes only when every step that ran succeeded.
        if (shown.failed_steps.empty()) {
            shown.closing = success_report(texts, "patchconfirm");
            std::vector<std::filesystem::path> made;
            for (const step_outcome* step : {&outcome.game, &outcome.dlc})
                if (step->ran && !step->output.empty())
                    made.push_back(step->output);
            if (!made.empty())
                (shown.closing->text += '\n') += made_line(made, false);
            shown.succeeded = true;
        }
        return shown;
    }
    if (outcome.kind != engine::patch_kind::steam)
        return shown;

    const steam_outcome& steam = outcome.steam;
    if (steam.ran && steam.failed)
        shown.failed_steps.push_back(step_failure(texts, "unknowngamepatcherror", steam.failure, steam.cause));
    shown.kind_line = true;
    if (!steam.ran || steam.failed) {
        // The error of the failed step is the whole report.
    } else if (steam.existed) {
        shown.closing = error_report(texts, "steamfolderexisterror");
        shown.closing->text = "Le dossier\n" + steam.applypath.string() + "\n" + shown.closing->text;
    } else if (steam.wrong_installation) {
        // Nothing was copied: the chosen folder is not the game the patch was made for.
        shown.closing = error_report(texts, "steamwronggame");
    } else if (steam.count != steam.success) {
        shown.closing = error_report(texts, "steampatchwarning");
        shown.closing->text = "Seuls " + std::to_string(steam.success) + "/" + std::to_string(steam.count) +
                              " " + shown.closing->text + "\n" + shipped::message(texts, "steampartialnote");
    } else {
        shown.closing = success_report(texts, "patchconfirmsteam");
        if (!steam.applypath.empty())
            (shown.closing->text += '\n') += made_line({steam.applypath}, true);
        shown.succeeded = true;
    }
    return shown;
}

}  // namespace flow
