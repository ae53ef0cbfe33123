// Every name the suite gives to a file or directory on disk, defined once.
// The library, the tool and the tests take them from here.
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

// The message spool in a perch directory.
inline constexpr std::string_view SPOOL_FILE = "spool.db";

// Appended by SQLite to the spool's name for its write-ahead log beside it.
inline constexpr std::string_view WAL_SUFFIX = "-wal";

// The empty marker every enqueue writes into the recipient's perch directory.
inline constexpr std::string_view HAS_MESSAGES_MARKER = ".has-messages";

// The idle sentinel in the companion's perch directory.
inline constexpr std::string_view MORE_DONE_SENTINEL = ".more-done";

// The companion's readiness marker in its perch directory.
inline constexpr std::string_view COMPANION_READY = "ready";

// Appended to a perch id to name its Psyche companion.
inline constexpr std::string_view COMPANION_SUFFIX = "-psyche";

// The lock a pane listener holds in its perch directory while it serves the
// perch; it holds the listener's process id.
inline constexpr std::string_view LISTENER_LOCK_FILE = "listener.lock";

// The lock the live wrapper holds in its perch directory while it serves the
// perch; it holds the wrapper's process id.
inline constexpr std::string_view LIVE_LOCK_FILE = "live.lock";

// The name a perch directory takes in "veskery" while `vesk forget` removes
// it: this prefix, the perch id, "-" and the forgetting process's id. Not a
// valid perch id, so no look counts it as a perch.
inline constexpr std::string_view FORGOTTEN_PREFIX = ".forget-";

// The live wrapper's handoff state file.
inline constexpr std::string_view WRAPPER_STATE_FILE = "wrapper-state.json";

// The extension a state file's temporary sibling takes in place of its own.
inline constexpr std::string_view TEMPORARY_EXTENSION = "json.tmp";

// The terminal multiplexer's executable in the home's bin directory.
inline constexpr std::string_view PSMUX_EXE = "psmux.exe";

// The agent host's directory in the user's home, and its user settings
// document there.
inline constexpr std::string_view HOST_DIR_NAME = ".claude";
inline constexpr std::string_view HOST_SETTINGS_FILE = "settings.json";

// The extension of a settings writer's temporary sibling, after the writer's
// process id ("settings.json.4242.tmp").
inline constexpr std::string_view WRITER_TEMPORARY_EXTENSION = "tmp";

}  // namespace vesk
