// The floor every spool operation is measured against: the same SQL sequence
// written directly against the SQLite C API, with no layer in between. Each
// function opens the database with the spool's flags and busy timeout, runs
// the spool's two pragmas, its CREATE TABLE and its two ALTER TABLE
// statements, then the operation's own statements, and closes the
// connection, exactly as one spool operation does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::bench::baseline {

// One pending row as the peek reads it.
struct Row {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
};

// Inserts one ordinary message, then creates or truncates `marker_path`
// (the .has-messages marker). False on any SQLite failure.
bool spool_message(const std::string& db_path, const std::string& marker_path,
                   std::string_view from_id, std::string_view body);

// Number of pending messages, or nothing on failure.
std::optional<std::int64_t> pending_count(const std::string& db_path);

// Purges expired rows and lists the pending ones, or nothing on failure.
std::optional<std::vector<Row>> peek_all(const std::string& db_path);

// Purges, reads every pending row, then marks them delivered inside one
// immediate transaction; the delivery texts, or nothing on failure.
std::optional<std::vector<std::string>> drain_all(const std::string& db_path);

// Purges, marks the oldest pending row delivered; its delivery text, an
// empty optional inside when none is pending, or nothing on failure.
std::optional<std::optional<std::string>> drain_one(const std::string& db_path);

// Marks the ids delivered in one immediate transaction. False on failure.
bool mark_delivered(const std::string& db_path, std::span<const std::int64_t> ids);

}  // namespace vesk::bench::baseline
