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

// A pane listener's record of the paste it is about to submit (the pane, the
// message ids and the exact text), so that a listener started after it was
// killed knows that paste when it finds it left in the agent's draft.
inline constexpr std::string_view LISTENER_PASTE_FILE = "listener-paste.json";

// The directory beside the perch directories that holds one lock per pane a
// listener serves ("<key>.lock", holding the perch id and the process id), so
// that two perches' listeners never type into one pane. Its name is no perch id.
inline constexpr std::string_view LISTENER_PANE_LOCK_DIR = ".listener-panes";

// The idle hook's count of its consecutive Stop blocks in the current turn,
// in the perch directory: {"session_id":..,"blocks":N}.
inline constexpr std::string_view STOP_BLOCKS_FILE = ".stop-blocks";

// A message too long for one hook decision, held whole in the perch directory
// as HELD_MESSAGE_PREFIX + its id + HELD_MESSAGE_EXTENSION ("held-42.txt").
inline constexpr std::string_view HELD_MESSAGE_PREFIX = "held-";
inline constexpr std::string_view HELD_MESSAGE_EXTENSION = ".txt";

// The name a perch directory takes in "veskery" while `vesk forget` removes
// it: this prefix, the perch id, "-" and the forgetting process's id. Not a
// valid perch id, so no look counts it as a perch.
inline constexpr std::string_view FORGOTTEN_PREFIX = ".forget-";

// The live wrapper's handoff state file.
inline constexpr std::string_view WRAPPER_STATE_FILE = "wrapper-state.json";

// The live wrapper's lock in its perch directory, held while it runs; it
// holds the wrapper's process id.
inline constexpr std::string_view LIVE_LOCK_FILE = "live.lock";

// The live wrapper's own account of what it did, in its perch directory.
inline constexpr std::string_view LIVE_LOG_FILE = "live.log";

// The directory in a perch directory that keeps the earlier logs.
inline constexpr std::string_view LOGS_DIR_NAME = "logs";

// The agent the live wrapper runs, in its perch directory: its process id and
// start (as process_status reports it), so that a wrapper started again after
// being killed starts no second agent while that one runs.
inline constexpr std::string_view LIVE_AGENT_FILE = "live-agent.pid";

// The agent host's directory of plugins (below HOST_DIR_NAME), its manifest of
// installed plugins there, and the vesk executable's place in an install path.
inline constexpr std::string_view HOST_PLUGINS_DIR_NAME = "plugins";
inline constexpr std::string_view HOST_INSTALLED_PLUGINS_FILE = "installed_plugins.json";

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
