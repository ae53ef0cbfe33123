// Opening a perch's spool to look at it without changing anything: for the
// tools that count, list or wait, where a look must never create a directory,
// a spool, a table or an index, nor change a database found at spool.db.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "spool/spool.hpp"

namespace vesk {

// A read-only connection to base/perch_id/spool.db with the spool's busy
// timeout: it never sets the journal mode, never migrates and never makes an
// index, and nothing through it can write to the database. Nothing, with
// nothing touched, when there is no spool to look at: no perch directory, no
// spool.db, or a database without a "messages" table (a 0-byte file, a spool
// that a sender is creating at this moment, another program's database),
// which all hold no message. A spool in write-ahead-log mode whose "-wal" and
// "-shm" files are missing gets them beside it (SQLite needs them to read it);
// the database itself stays byte for byte as it was. Fails on a perch id that
// is not one plain path component (nothing touched), with SpoolUnreachable
// when the directory or the file cannot be looked at for another reason (a
// loop of links, no access), with SpoolInvalidPath, or with SQLite's failure
// (a file that is not a database, a lock held past the busy timeout).
[[nodiscard]] std::expected<std::optional<sqlite::Connection>, SpoolError> open_spool_read_only(
    std::string_view perch_id, const std::filesystem::path& base);

}  // namespace vesk
