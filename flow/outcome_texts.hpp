#pragma once
// What a front end shows for an outcome: the cues to play, the pop-up (error or success) and its
// text, composed here and nowhere else from the outcome and the message catalogue.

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

// Fails, naming the first missing key, unless the catalogue holds every text that applying a patch
// of `kind` may show or use as an output name.
void require_texts(engine::patch_kind kind, const shipped::catalogue& texts);

// Kept: "close" with "main" queued, no pop-up. Refused (or unreadable): "objection" with "main"
// queued and the error pop-up "hasherror".
report digest_report(const digest_outcome& outcome, const shipped::catalogue& texts);

apply_report report_apply(const apply_outcome& outcome, const shipped::catalogue& texts);

}  // namespace flow
