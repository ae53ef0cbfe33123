// Whether a pane listener serves a perch now, told from its lock: the lock is
// held exactly as long as the listener's process lives (the system drops it
// when the process ends, however it ends), unlike a process id in the record,
// which outlives the listener and may be reused.
#pragma once

#include <filesystem>
#include <string_view>

namespace vesk {

// True while a process holds LISTENER_LOCK_FILE in the perch directory
// `base`/`perch`. Creates nothing: a missing lock file is false. To look,
// the lock is taken for an instant and let go when free, so a listener
// starting at that instant retries its own take briefly (the listener does).
// False, too, when the lock file cannot be opened.
[[nodiscard]] bool listener_serves(std::string_view perch, const std::filesystem::path& base);

// True while a wake hook's waiter (perch/serving.hpp) serves the perch
// `base`/`perch`: mail is then the waiter's, and nothing types it into a
// pane. Looks as listener_serves does; false when the locks cannot be probed.
[[nodiscard]] bool wake_hook_serves(std::string_view perch, const std::filesystem::path& base);

// True when the perch's record says a pane listener serves it (state
// listener) but listener_serves does not hold: the listener has ended.
[[nodiscard]] bool listener_gone(std::string_view perch, const std::filesystem::path& base);

}  // namespace vesk
