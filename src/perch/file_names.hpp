// The names of the home's layout and of the perch directory's shared entries
// (the record, the servers' locks, the companion's markers), defined once.
// Each room above keeps the names of its own files beside it: the spool's in
// spool/spool_files.hpp, the listener's in delivery/listener_files.hpp, the
// host side's in host/host_files.hpp, the live wrapper's in live/live_files.hpp.
#pragma once

#include <string_view>

namespace vesk {

// The suite's directory below the default location of its home.
inline constexpr std::string_view HOME_DIR_NAME = "ruq";

// The home's directory of executables.
inline constexpr std::string_view BIN_DIR_NAME = "bin";

// The home's directory that holds one directory per perch.
inline constexpr std::string_view VESKERY_DIR_NAME = "veskery";

// The perch record in a perch directory.
inline constexpr std::string_view PERCH_RECORD_FILE = "info.json";

// The idle sentinel in the companion's perch directory.
inline constexpr std::string_view MORE_DONE_SENTINEL = ".more-done";

// The companion's readiness marker in its perch directory.
inline constexpr std::string_view COMPANION_READY = "ready";

// Appended to a perch id to name its Psyche companion.
inline constexpr std::string_view COMPANION_SUFFIX = "-psyche";

// The lock a pane listener holds in its perch directory while it serves the
// perch; it holds the listener's process id.
inline constexpr std::string_view LISTENER_LOCK_FILE = "listener.lock";

// The name a perch directory takes in "veskery" while `vesk forget` removes
// it: this prefix, the perch id, "-" and the forgetting process's id. Not a
// valid perch id, so no look counts it as a perch.
inline constexpr std::string_view FORGOTTEN_PREFIX = ".forget-";

// The live wrapper's lock in its perch directory, held while it runs; it
// holds the wrapper's process id.
inline constexpr std::string_view LIVE_LOCK_FILE = "live.lock";

// The lock the wake hook's waiter holds in its perch directory while it
// serves the perch; it holds the waiter's process id.
inline constexpr std::string_view WAKE_LOCK_FILE = "wake.lock";

// The process id of the newest wake hook started for the perch, in its
// perch directory: an older waiter that finds another id there ends.
inline constexpr std::string_view WAKE_CLAIM_FILE = ".wake-claim";

}  // namespace vesk
