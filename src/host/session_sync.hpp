// The session-start hook's work on disk: keeps the agent host's settings
// document pointing at the running vesk executable and its live command,
// appends the same to the session's env file when that file says otherwise,
// and records the session in the perch's record so that the idle hook finds
// the perch by its session id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/settings_change.hpp"
#include "perch/perch_id.hpp"

namespace vesk {

// What the session-start hook works with.
struct SessionSyncOptions {
    std::filesystem::path settings;                 // the settings document
    std::string exe;                                // absolute path of vesk, as UTF-8
    std::optional<std::filesystem::path> env_file;  // the host's env file, when it names one
    std::optional<PerchId> perch;                   // the perch whose record takes the session
    std::optional<std::string> session_id;          // from the host's input

    bool operator==(const SessionSyncOptions&) const = default;
};

// What it did, one line for each step that failed, and one for each step
// left out on purpose (the caller tells the user; the hook still succeeds).
struct SessionSyncResult {
    SettingsChange settings = SettingsChange::Unchanged;
    bool env_file_appended = false;
    bool perch_recorded = false;
    std::vector<std::string> failures;
    std::vector<std::string> notes;

    bool operator==(const SessionSyncResult&) const = default;
};

// The live wrapper's command line for an executable: `exe` + " live".
[[nodiscard]] std::string live_command(std::string_view exe);

// The env file's lines that set VESK and LIVE for `exe`:
// `export VESK="<exe>"` and `export LIVE="<exe> live"`, each with a line feed.
[[nodiscard]] std::string env_exports(std::string_view exe);

// Why `exe` cannot go into the env file: it holds a character that would not
// survive the shell's double quotes (", $, `, a line break, or a backslash
// that escapes: one before another or at the end). Nothing when it can.
[[nodiscard]] std::optional<std::string> env_file_refusal(std::string_view exe);

// Appends env_exports(exe) to the env file unless parse_vesk of its content
// gives `exe` already; a missing file is created. Existing lines are kept; a
// last line without a line feed gets one first. True when it appended. Fails
// with a line naming the file when it cannot be read or written, or when
// env_file_refusal gives a reason (the file is then left alone).
[[nodiscard]] std::expected<bool, std::string> append_env_exports(const std::filesystem::path& file,
                                                                  std::string_view exe);

// Sets `session_id` in the perch's record, keeping every other field; a
// perch without a record gets a new one in state live (mode "live", pid the
// calling process's parent), its directory created. The record is replaced
// whole through a rename. Fails with a line on a record that cannot be read
// or is not a perch record (left as it is), or a failed write.
[[nodiscard]] std::expected<void, std::string> record_session(const PerchId& perch,
                                                              std::string_view session_id);

// record_session for a perch id given as text, parsed once
// (parse_hook_perch): fails with its line when the text is not a perch id.
[[nodiscard]] std::expected<void, std::string> record_session(std::string_view perch_text,
                                                              std::string_view session_id);

// Runs the three steps in turn (the settings document; the env file when
// given; the perch record when a perch is given, which then needs a session
// id); a step that fails does not keep the others from running. The settings
// document gets only VESK and LIVE set inside its env (merge_settings_env).
// An executable the env file cannot hold (env_file_refusal) leaves the file
// alone with a note, not a failure: the document and the record still serve.
[[nodiscard]] SessionSyncResult sync_session(const SessionSyncOptions& options);

}  // namespace vesk
