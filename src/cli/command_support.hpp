// What every command of the tool shares: the one error line, the perch-id
// argument and its check, whole seconds, and the checked write of its result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"
#include "spool/spool.hpp"

namespace CLI {
class Option;
class Validator;
}  // namespace CLI

namespace vesk::cli {

// Writes "vesk: <what>" and a line feed to `io.err`; returns 1, the failure status.
int fail(Streams io, std::string_view what);

// fail() with the spool error's description.
int fail(Streams io, const SpoolError& error);

// Writes "vesk: note: <what>" and a line feed to `io.err`: something the user
// should know about a command that succeeded.
void note(Streams io, std::string_view what);

// The perch id that `text` spells, parsed where the text enters the tool;
// otherwise nothing, after the one error line
// "vesk: invalid perch id "<text>": use 1 to 64 ASCII letters, ...".
// Every command that takes a perch id calls it before its work, so that the
// work receives a PerchId.
[[nodiscard]] std::optional<PerchId> accept_perch(Streams io, std::string_view text);

// accept_perch() for the commands whose work still takes the id as text:
// true when `text` is a perch id, otherwise false after the error line.
[[nodiscard]] bool valid_id(Streams io, std::string_view text);

// Declares the required positional argument PERCH on `command`, read into
// `text` as it stands; the command's callback checks it with accept_perch()
// (after every option has been read, so that usage errors come first).
CLI::Option* add_perch(CLI::App& command, std::string& text);

// Declares PERCH as the only argument of `command`, for a command whose work
// is `work`: running it checks the id with accept_perch() and puts the work's
// exit status into `status` (1 for a rejected id).
void add_perch_command(CLI::App& command, Streams io, int& status,
                       int (*work)(Streams io, const PerchId& perch));

// The text as a number of seconds: decimal digits only, within 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_seconds(std::string_view text);

// An option check that takes a whole number of seconds, 0 included (see parse_seconds).
[[nodiscard]] CLI::Validator seconds_check();

// The whole of `in`; fails with the reason when a read fails (standard input
// closed, or a directory), so that nothing is acted on half read.
[[nodiscard]] std::expected<std::string, std::string> read_input(std::istream& in);

// Writes `text` to `io.out` and flushes it: 0 when it was written, otherwise
// 1 after the line "vesk: cannot write output: <reason>".
[[nodiscard]] int print(Streams io, std::string_view text);

// The path as text for messages and listings.
[[nodiscard]] std::string display(const std::filesystem::path& path);

// The perch directory of `id`, not created (creates "veskery" as perch_dir does).
[[nodiscard]] std::filesystem::path perch_path(const PerchId& id);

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
// directories there that are perch ids, sorted; other names are passed over.
// Fails with a message when `base` cannot be listed.
[[nodiscard]] std::expected<std::vector<PerchId>, std::string> perch_ids(
    const std::filesystem::path& base);

}  // namespace vesk::cli
