// The file names the spool gives in a perch directory, defined once.
#pragma once

#include <string_view>

namespace vesk {

// The message spool in a perch directory.
inline constexpr std::string_view SPOOL_FILE = "spool.db";

// Appended by SQLite to the spool's name for its write-ahead log beside it.
inline constexpr std::string_view WAL_SUFFIX = "-wal";

// The empty marker every enqueue writes into the recipient's perch directory.
inline constexpr std::string_view HAS_MESSAGES_MARKER = ".has-messages";

}  // namespace vesk
