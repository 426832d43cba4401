#pragma once
// What a front end shows for an outcome: the cues to play, the pop-up (error or success) and its
// text, composed here and nowhere else from the outcome and the message catalogue.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "flow/apply_flow.hpp"
#include "flow/digest_check.hpp"

namespace flow {

enum class cue_call { playsound, queuemusic, playmusic };

struct cue {
    cue_call call = cue_call::playsound;
    std::string name;  // "objection", "main", "applied"...
    bool operator==(const cue&) const = default;
};

enum class popup { none, error, success };

struct report {
    std::vector<cue> cues;  // in order, before the pop-up opens
    popup opens = popup::none;
    std::string text;       // the pop-up's text
    // What went wrong, for a front end that shows it beside the text (the window does not); empty
    // for the outcomes whose text says it all.
    std::string detail;
};

struct apply_report {
    std::vector<report> failed_steps;  // each failed step's own error, in step order
    bool kind_line = false;            // the flow got past the DLC step: the kind goes to standard output
    std::optional<report> closing;     // shown after the kind line
    bool succeeded = false;            // every step that ran succeeded and the closing report is a success
};

// The catalogue keys of the advice for a failed step, one per cause that the steps' own texts
// lump together: a patch of another release, a damaged patch, a full disk, a file that cannot be
// read. A catalogue without one of them shows the step's own text for that cause.
inline constexpr std::array<const char*, 4> kCauseKeys = {"patchreleaseerror", "patchdamagederror",
                                                          "diskspaceerror", "unreadablefileerror"};

// Fails, naming the first missing key, unless the catalogue holds every text that applying a patch
// of `kind` may show or use as an output name.
void require_texts(engine::patch_kind kind, const shipped::catalogue& texts);

// Kept: "close" with "main" queued, no pop-up. Refused (or unreadable): "objection" with "main"
// queued and the error pop-up "hasherror".
report digest_report(const digest_outcome& outcome, const shipped::catalogue& texts);

// A success text is the catalogue's, then one line naming what was made: the CIA files written,
// or the Steam copy's folder.
apply_report report_apply(const apply_outcome& outcome, const shipped::catalogue& texts);

}  // namespace flow
