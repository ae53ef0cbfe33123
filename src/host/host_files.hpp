// The file names of the agent host's side, defined once: the host's own
// directories and files, and the idle hook's files in a perch directory.
#pragma once

#include <string_view>

namespace vesk {

// The idle hook's count of its consecutive Stop blocks in the current turn,
// in the perch directory: {"session_id":..,"blocks":N}.
inline constexpr std::string_view STOP_BLOCKS_FILE = ".stop-blocks";

// A message too long for one hook decision, held whole in the perch directory
// as HELD_MESSAGE_PREFIX + its id + HELD_MESSAGE_EXTENSION ("held-42.txt").
inline constexpr std::string_view HELD_MESSAGE_PREFIX = "held-";
inline constexpr std::string_view HELD_MESSAGE_EXTENSION = ".txt";

// The agent host's directory of plugins (below HOST_DIR_NAME), its manifest of
// installed plugins there, and the vesk executable's place in an install path.
inline constexpr std::string_view HOST_PLUGINS_DIR_NAME = "plugins";
inline constexpr std::string_view HOST_INSTALLED_PLUGINS_FILE = "installed_plugins.json";

// The agent host's directory in the user's home, and its user settings
// document there.
inline constexpr std::string_view HOST_DIR_NAME = ".claude";
inline constexpr std::string_view HOST_SETTINGS_FILE = "settings.json";

// The extension of a settings writer's temporary sibling, after the writer's
// process id ("settings.json.4242.tmp").
inline constexpr std::string_view WRITER_TEMPORARY_EXTENSION = "tmp";

}  // namespace vesk
