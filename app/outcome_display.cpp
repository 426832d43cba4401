/*
 * Turns reports into window effects: present sends a report's cues to the sound functions in
 * state.io and its text to a pop-up, while avancement_text only works out a label text and leaves
 * showing it to the caller.
 */
#include "app/outcome_display.hpp"

#include <QSize>

#include "app/popups.hpp"
#include "app/state.hpp"
#include "app/window.hpp"

namespace app {

void present(const flow::report& report)
{
    for (const flow::cue& cue : report.cues) {
        switch (cue.call) {
        case flow::cue_call::playsound:
            state.io.playsound(cue.name);
            break;
        case flow::cue_call::queuemusic:
            state.io.queuemusic(cue.name);
            break;
        case flow::cue_call::playmusic:
            state.io.playmusic(cue.name);
            break;
        }
    }
    // When opens is neither error nor success, no pop-up appears and this text goes unused; the
    // cues have been played all the same.
    const QString text = QString::fromStdString(report.text);
    if (report.opens == flow::popup::error)
        error(text);
    else if (report.opens == flow::popup::success)
        confirm(text);
}

std::optional<QString> avancement_text(const engine::progress& event)
{
    // The bytes made so far within a stage already shown: the label stays as it is.
    if (event.bytes_done != 0)
        return std::nullopt;
    switch (event.stage) {
    case engine::progress_stage::cleaning:
        return QString("Nettoyage d'une copie interrompue...");
    case engine::progress_stage::left_behind:
        return QString("Une copie interrompue n'a pas pu être supprimée.");
    case engine::progress_stage::copying:
        return QString("Copie des fichiers...");
    case engine::progress_stage::reading_patch:
        return QString("Extraction des données du patch...");
    case engine::progress_stage::patching_file:
        return "Patch de " + QString::fromStdString(event.name) + "...";
    case engine::progress_stage::done:
        // An empty text blanks the label, whereas nullopt leaves it as it is, so callers must keep
        // the two apart.
        return QString();
    // These stages are listed without a default label, so a compiler's switch warning can point
    // out a stage added later.
    case engine::progress_stage::digest:
    case engine::progress_stage::rebuild_game:
    case engine::progress_stage::rebuild_dlc:
        break;
    }
    return std::nullopt;
}

}  // namespace app
