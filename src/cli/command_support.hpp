// What every command of the tool shares: the one error line, the perch-id
// check and the checked write of its result.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "spool/spool.hpp"

namespace vesk::cli {

// Writes "vesk: <what>" and a line feed to `io.err`; returns 1, the failure status.
int fail(Streams io, std::string_view what);

// fail() with the spool error's description.
int fail(Streams io, const SpoolError& error);

// Writes "vesk: note: <what>" and a line feed to `io.err`: something the user
// should know about a command that succeeded.
void note(Streams io, std::string_view what);

// True when `id` passes validate_id; otherwise reports the rejected id with
// fail() and returns false.
[[nodiscard]] bool valid_id(Streams io, std::string_view id);

// The whole of `in`; fails with the reason when a read fails (standard input
// closed, or a directory), so that nothing is acted on half read.
[[nodiscard]] std::expected<std::string, std::string> read_input(std::istream& in);

// Writes `text` to `io.out` and flushes it: 0 when it was written, otherwise
// 1 after the line "vesk: cannot write output: <reason>".
[[nodiscard]] int print(Streams io, std::string_view text);

// The path as text for messages and listings.
[[nodiscard]] std::string display(const std::filesystem::path& path);

// The perch directory of an id that passed validate_id.
[[nodiscard]] std::filesystem::path perch_path(std::string_view id);

// Why the perch has no usable record: "no record" when its info.json does
// not exist, "an unreadable record" when it cannot be read or is not a perch
// record (also when it is empty, longer than 64 KiB or not a file: such a
// thing is never opened); nothing when it has one. Reads only; creates nothing.
[[nodiscard]] std::optional<std::string> missing_record(const std::filesystem::path& perch_dir);

// True when the home the environment names is usable by the tool; otherwise
// reports why with fail() and returns false. A relative RUQ_HOME is refused:
// it would name another directory from every working directory, so two panes
// started in different places would not share their perches.
[[nodiscard]] bool home_is_absolute(Streams io);

// The perch ids under `base` (the home's veskery directory): the names of the
// directories there that pass validate_id, sorted. Fails with a message when
// `base` cannot be listed.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> perch_ids(
    const std::filesystem::path& base);

}  // namespace vesk::cli
