// The file names the pane listener gives in the home, defined once.
#pragma once

#include <string_view>

namespace vesk {

// A pane listener's record of the paste it is about to submit (the pane, the
// message ids and the exact text), so that a listener started after it was
// killed knows that paste when it finds it left in the agent's draft.
inline constexpr std::string_view LISTENER_PASTE_FILE = "listener-paste.json";

// The directory beside the perch directories that holds one lock per pane a
// listener serves ("<key>.lock", holding the perch id and the process id), so
// that two perches' listeners never type into one pane. Its name is no perch id.
inline constexpr std::string_view LISTENER_PANE_LOCK_DIR = ".listener-panes";

}  // namespace vesk
