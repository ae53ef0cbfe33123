/*
 * Brings three places in line with the running executable and session: the host's settings
 * document, the env file of shell exports, and the perch's record. sync_session drives the three
 * steps in that order and gathers their outcomes in one result, so a step that fails does not stop
 * the next. Each step reads what is stored first, and the env file and the record are left
 * unwritten when they already hold the wanted value.
 */
#include "host/session_sync.hpp"

#include "host/hook_input.hpp"
#include "host/plugin_session_start.hpp"
#include "host/settings_file.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/platform.hpp"

namespace vesk {

std::optional<std::string> env_file_refusal(std::string_view exe) {
    // These characters end the quoted string, start an expansion or break the line inside the
    // double quotes that env_exports writes.
    const auto bad = exe.find_first_of("\"$`\n\r");
    if (bad != std::string_view::npos) {
        const char c = exe[bad];
        const std::string what = c == '\n' || c == '\r' ? "a line break" : std::string(1, c);
        return "the path of vesk holds " + what + ", which the shell would change";
    }
    // Inside double quotes a backslash escapes only another backslash or a character refused
    // above, and a trailing one would escape the closing quote. Single backslashes stay literal:
    // C:\bin\vesk passes, \\srv\vesk does not.
    if (exe.find("\\\\") != std::string_view::npos || exe.ends_with('\\')) {
        return "the path of vesk holds a backslash the shell would take as an escape";
    }
    return std::nullopt;
}

std::string live_command(std::string_view exe) {
    return std::string(exe) + " live";
}

// Puts `exe` between the quotes unescaped, so it must have passed env_file_refusal. The first line
// has to keep the form parse_vesk looks for, or each run would append again.
std::string env_exports(std::string_view exe) {
    return "export VESK=\"" + std::string(exe) + "\"\nexport LIVE=\"" + live_command(exe) + "\"\n";
}

std::expected<bool, std::string> append_env_exports(const std::filesystem::path& file,
                                                    std::string_view exe) {
    const auto name = platform::path_display(file);
    std::string content;
    if (auto text = platform::read_text_file(file)) {
        content = std::move(*text);
    } else if (!platform::is_not_found(text.error())) {
        return std::unexpected("cannot read " + name + ": " + text.error().message());
    }
    // parse_vesk gives the last VESK line, so after a change of path the newly appended lines win,
    // both here and in the shell, and older ones can stay.
    if (parse_vesk(content) == exe) return false;
    if (auto refusal = env_file_refusal(exe)) {
        return std::unexpected("cannot write the path of vesk into " + name + ": " + *refusal);
    }
    std::string lines = env_exports(exe);
    // Without this, a last line lacking its line feed, such as `export A=1`, would run together
    // with the first export.
    if (!content.empty() && !content.ends_with('\n')) lines.insert(0, 1, '\n');
    if (auto appended = platform::append_file(file, lines); !appended) {
        return std::unexpected("cannot write " + name + ": " + appended.error().message());
    }
    return true;
}

// Changes only the session id of an existing record, and makes a live one, with its directory,
// when there is none. A malformed or unreadable record is an error and is not overwritten.
std::expected<void, std::string> record_session(const PerchId& perch, std::string_view session_id) {
    // A perch id is one plain path component, so perch_dir cannot refuse it.
    const auto dir = perch_dir(perch);
    const auto path = dir / PERCH_RECORD_FILE;
    const auto name = platform::path_display(path);
    InfoJson record;
    if (auto text = platform::read_text_file(path)) {
        auto read = from_json(*text);
        if (!read) return std::unexpected("malformed " + name + ": " + read.error());
        record = std::move(*read);
        if (record.session_id == session_id) return {};
        record.session_id = std::string(session_id);
    } else if (platform::is_not_found(text.error())) {
        // The process id recorded is that of this process's parent, since the hook itself is
        // short-lived.
        record =
            InfoJson::make(perch.view(), json_text(PerchState::Live), platform::parent_process_id(),
                           session_id, PerchState::Live, std::nullopt);
        if (auto made = platform::create_directories(dir); !made) {
            return std::unexpected("cannot create " + platform::path_display(dir) + ": " +
                                   made.error().message());
        }
    } else {
        return std::unexpected("cannot read " + name + ": " + text.error().message());
    }
    if (auto written = replace_file(path, to_json(record)); !written) {
        return std::unexpected("cannot write " + name + ": " + written.error().message());
    }
    return {};
}
std::expected<void, std::string> record_session(std::string_view perch_text,
                                                std::string_view session_id) {
    const auto perch = parse_hook_perch(perch_text);
    if (!perch) return std::unexpected(perch.error());
    return record_session(*perch, session_id);
}

SessionSyncResult sync_session(const SessionSyncOptions& options) {
    SessionSyncResult result;
    const std::string live = live_command(options.exe);
    auto settings = update_settings_file(options.settings,
                                         [&options, &live](const nlohmann::ordered_json& current) {
                                             return merge_settings_env(current, options.exe, live);
                                         });
    if (settings) {
        result.settings = *settings;
    } else {
        result.failures.push_back(settings.error());
    }
    // Checked here as well as in append_env_exports, so that an unsuitable path becomes a note and
    // not a failure.
    const auto refusal = env_file_refusal(options.exe);
    if (options.env_file && refusal) {
        result.notes.push_back("left " + platform::path_display(*options.env_file) +
                               " alone: " + *refusal);
    } else if (options.env_file) {
        if (auto appended = append_env_exports(*options.env_file, options.exe)) {
            result.env_file_appended = *appended;
        } else {
            result.failures.push_back(appended.error());
        }
    }
    if (options.perch) {
        if (!options.session_id) {
            result.failures.push_back("hook input has no session_id to record for perch " +
                                      options.perch->str());
        } else if (auto recorded = record_session(*options.perch, *options.session_id)) {
            result.perch_recorded = true;
        } else {
            result.failures.push_back(recorded.error());
        }
    }
    return result;
}

}  // namespace vesk
