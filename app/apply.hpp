#pragma once
// The apply action of "Appliquer".

namespace app {

// Patches with the chosen inputs and reports the outcome: the kind line on standard output, then
// the success pop-up or an error pop-up. A failure that its design lets escape ends it there.
void applypatch();

}  // namespace app
