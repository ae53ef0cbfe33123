#include "delivery/pane_open.hpp"

#include "platform/paths.hpp"
#include "platform/program.hpp"

namespace vesk {
namespace {

// What the open prints: the new pane's id, a blank, its window's id.
constexpr std::string_view OPENED_FORMAT = "#{pane_id} #{window_id}";

[[nodiscard]] std::string first_line(std::string_view text) {
    const auto end = text.find_first_of("\r\n");
    return std::string(text.substr(0, end));
}

// Runs the multiplexer with `args`; its result, or a line naming `what`
// when it cannot be run.
[[nodiscard]] std::expected<platform::ProgramResult, MultiplexerError> run(
    const CommandMultiplexer& multiplexer, std::vector<std::string> args, std::string_view what) {
    auto command = multiplexer.command();
    command.insert(command.end(), args.begin(), args.end());
    auto result = platform::run_program(command, "", MULTIPLEXER_COMMAND_LIMIT);
    if (!result) {
        return std::unexpected(MultiplexerError{"cannot " + std::string(what) + ": " +
                                                command.front() + ": " + result.error().message()});
    }
    return std::move(*result);
}

[[nodiscard]] std::string place_text(const PanePlace& place) {
    switch (place.kind) {
        case PanePlace::Kind::Window:
            return place.target.empty() ? "a new window"
                                        : "a new window of session " + place.target;
        case PanePlace::Kind::Split:
            return "a split of pane " + place.target;
        case PanePlace::Kind::Session:
            return "a new session " + place.target;
    }
    return "a new window";
}

}  // namespace

std::vector<std::string> open_pane_arguments(const PanePlace& place, const PaneLaunch& launch) {
    std::vector<std::string> args;
    switch (place.kind) {
        case PanePlace::Kind::Window:
            args = {"new-window"};
            if (!place.focus) args.push_back("-d");
            // "NAME:" is the session's next free window index.
            if (!place.target.empty()) args.insert(args.end(), {"-t", place.target + ":"});
            args.insert(args.end(), {"-n", launch.name});
            break;
        case PanePlace::Kind::Split:
            args = {"split-window"};
            if (!place.focus) args.push_back("-d");
            args.insert(args.end(), {"-t", place.target});
            break;
        case PanePlace::Kind::Session:
            args = {"new-session", "-d", "-s", place.target, "-n", launch.name};
            break;
    }
    args.insert(args.end(), {"-P", "-F", std::string(OPENED_FORMAT), "-c",
                             platform::path_to_utf8(launch.dir).value_or(launch.dir.string())});
    for (const auto& [name, value] : launch.env)
        args.insert(args.end(), {"-e", name + "=" + value});
    // Several words after "--" are run as a program with its arguments.
    args.push_back("--");
    args.insert(args.end(), launch.command.begin(), launch.command.end());
    return args;
}

std::expected<OpenedPane, MultiplexerError> parse_opened_pane(std::string_view output) {
    const auto line = first_line(output);
    const auto blank = line.find(' ');
    if (blank == std::string::npos || !line.starts_with('%') ||
        line.substr(blank + 1).find('@') != 0 || line.size() < blank + 3 || blank < 2) {
        return std::unexpected(
            MultiplexerError{"the multiplexer named no new pane (it printed \"" + line + "\")"});
    }
    return OpenedPane{line.substr(0, blank), line.substr(blank + 1)};
}

std::expected<std::unique_ptr<CommandMultiplexer>, MultiplexerError> system_command_multiplexer() {
    if (!platform::is_windows()) return tmux_multiplexer();
    auto psmux = Psmux::make();
    if (!psmux) return std::unexpected(MultiplexerError{psmux.error().message});
    return psmux_multiplexer(*psmux);
}

std::expected<OpenedPane, MultiplexerError> open_pane(const CommandMultiplexer& multiplexer,
                                                      const PanePlace& place,
                                                      const PaneLaunch& launch) {
    const auto what = "open " + place_text(place);
    const auto result = run(multiplexer, open_pane_arguments(place, launch), what);
    if (!result) return std::unexpected(result.error());
    if (result->exit_status != 0) {
        return std::unexpected(MultiplexerError{"cannot " + what + " on the " +
                                                multiplexer.server_name() + ": " +
                                                first_line(result->errors)});
    }
    return parse_opened_pane(result->output);
}

std::expected<std::string, MultiplexerError> current_session(
    const CommandMultiplexer& multiplexer) {
    const auto result =
        run(multiplexer, {"display-message", "-p", "#{session_name}"}, "ask the multiplexer");
    if (!result) return std::unexpected(result.error());
    const auto name = first_line(result->output);
    if (result->exit_status != 0 || name.empty()) {
        return std::unexpected(MultiplexerError{"no " + multiplexer.server_name() +
                                                " answers: " + first_line(result->errors)});
    }
    return name;
}

std::expected<bool, MultiplexerError> session_exists(const CommandMultiplexer& multiplexer,
                                                     std::string_view name) {
    // "=NAME" matches the name exactly, not as a prefix.
    std::string target(1, '=');
    target.append(name);
    const auto result = run(multiplexer, {"has-session", "-t", target}, "ask the multiplexer");
    if (!result) return std::unexpected(result.error());
    return result->exit_status == 0;
}

}  // namespace vesk
