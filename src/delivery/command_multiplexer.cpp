/*
 * Turns each multiplexer operation into one run of an external program: the stored leading
 * command, then a verb and its arguments. Operations that must succeed go through run_checked,
 * where a non-zero exit is an error; the two pane queries use run, because there such an exit is
 * an answer. Text reaches a pane in two steps, load_buffer and then paste_buffer with the same
 * buffer name, and keys are sent separately. The object keeps nothing but the command; buffers
 * live in the server between calls.
 */
#include "delivery/command_multiplexer.hpp"

#include <utility>

namespace vesk {
namespace {

// The program's own message, or its exit status when it printed none.
std::string refusal(const std::string& verb, const platform::ProgramResult& result) {
    // Standard error is preferred: "no buffer\n" there gives "paste-buffer failed: no buffer",
    // whatever was printed on standard output.
    std::string why = result.errors.empty() ? result.output : result.errors;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    if (why.empty()) why = "exit status " + std::to_string(result.exit_status);
    return verb + " failed: " + why;
}

}  // namespace

CommandMultiplexer::CommandMultiplexer(std::vector<std::string> command)
    : command_(std::move(command)) {}

std::expected<platform::ProgramResult, MultiplexerError> CommandMultiplexer::run(
    const std::vector<std::string>& args, std::string_view input) {
    // A copy, so that command_ stays the bare prefix for the next call: {"tmux", "-L", "work"}
    // with {"delete-buffer", "-b", "x"} runs six separate arguments.
    std::vector<std::string> full = command_;
    full.insert(full.end(), args.begin(), args.end());
    auto result = platform::run_program(full, input, MULTIPLEXER_COMMAND_LIMIT);
    // Reached when the program gave no result at all; one that ran and exited non-zero is returned
    // as a result. `args` must hold at least the verb, since its front is read here.
    if (!result) {
        const std::string program = command_.empty() ? std::string() : command_.front();
        return std::unexpected(MultiplexerError{"cannot run " + program + " " + args.front() +
                                                ": " + result.error().message() + " (" +
                                                server_name() + ")"});
    }
    return std::move(*result);
}

std::expected<platform::ProgramResult, MultiplexerError> CommandMultiplexer::run_checked(
    const std::vector<std::string>& args, std::string_view input) {
    auto result = run(args, input);
    // An error from run passes through unchanged, as it already names the server.
    if (result && result->exit_status != 0) {
        return std::unexpected(
            MultiplexerError{refusal(args.front(), *result) + " (" + server_name() + ")"});
    }
    return result;
}

std::expected<void, MultiplexerError> CommandMultiplexer::load_buffer(std::string_view name,
                                                                      std::string_view text) {
    // "-" reads the buffer's text from standard input.
    const auto result = run_checked({"load-buffer", "-b", std::string(name), "-"}, text);
    if (!result) return std::unexpected(result.error());
    return {};
}

std::expected<void, MultiplexerError> CommandMultiplexer::paste_buffer(std::string_view name,
                                                                       std::string_view pane) {
    // -p brackets the paste when the pane asked for it; -r keeps line feeds
    // (tmux would send each as a carriage return, an Enter to a program that
    // has not turned bracketed paste on); -d deletes the buffer.
    const auto result = run_checked(
        {"paste-buffer", "-p", "-r", "-d", "-b", std::string(name), "-t", std::string(pane)}, {});
    if (!result) return std::unexpected(result.error());
    return {};
}

std::expected<void, MultiplexerError> CommandMultiplexer::delete_buffer(std::string_view name) {
    // paste_buffer already deletes what it pastes, so this serves a buffer that was loaded but not
    // pasted.
    const auto result = run_checked({"delete-buffer", "-b", std::string(name)}, {});
    if (!result) return std::unexpected(result.error());
    return {};
}

std::expected<void, MultiplexerError> CommandMultiplexer::send_key(std::string_view pane,
                                                                   std::string_view key) {
    // Without -l tmux looks the argument up as a key name, so "Enter" presses the key instead of
    // typing five letters.
    const auto result = run_checked({"send-keys", "-t", std::string(pane), std::string(key)}, {});
    if (!result) return std::unexpected(result.error());
    return {};
}

std::expected<std::string, MultiplexerError> CommandMultiplexer::capture(std::string_view pane) {
    // -p prints the screen to standard output instead of storing it in a buffer; -J joins wrapped
    // rows, so a long line in a narrow pane comes back as one.
    auto result = run_checked({"capture-pane", "-p", "-J", "-t", std::string(pane)}, {});
    if (!result) return std::unexpected(result.error());
    return std::move(result->output);
}

std::expected<bool, MultiplexerError> CommandMultiplexer::pane_exists(std::string_view pane) {
    // Not run_checked: a non-zero exit means false here, and an error is left for a command that
    // could not be run.
    const auto result = run({"display-message", "-p", "-t", std::string(pane), "#{pane_id}"}, {});
    if (!result) return std::unexpected(result.error());
    // tmux answers an empty line, and success, for some targets it cannot find.
    return result->exit_status == 0 &&
           result->output.find_first_not_of(" \r\n") != std::string::npos;
}

std::expected<std::optional<PaneState>, MultiplexerError> CommandMultiplexer::pane_state(
    std::string_view pane) {
    // One line of fields split by the unit separator, which none of them holds.
    constexpr char SEPARATOR = '\x1f';
    // The order here fixes the indices read below, and the number of fields the size check there.
    const std::string format = std::string("#{pane_id}") + SEPARATOR + "#{pane_current_command}" +
                               SEPARATOR + "#{pane_in_mode}" + SEPARATOR + "#{pane_tty}" +
                               SEPARATOR + "#{socket_path}" + SEPARATOR + "#{pane_dead}";
    const auto result = run({"display-message", "-p", "-t", std::string(pane), format}, {});
    if (!result) return std::unexpected(result.error());
    if (result->exit_status != 0) return std::optional<PaneState>();
    std::string line = result->output;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
        const auto end = line.find(SEPARATOR, at);
        // Empty fields are kept, so later ones do not shift: "a", "", "b" stay three. Even an
        // empty line yields one field, which makes fields[0] valid below.
        fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // tmux answers an empty line, and success, for some targets it cannot find.
    if (fields.size() != 6 || fields[0].empty()) return std::optional<PaneState>();
    // pane_exists does not ask for this flag, so it can still answer true for such a pane.
    if (fields[5] == "1") return std::optional<PaneState>();  // kept on screen after its end
    return PaneState{.id = fields[0],
                     .program = fields[1],
                     .in_mode = fields[2] == "1",
                     .tty = fields[3],
                     .server = fields[4],
                     .not_ready = {}};
}

std::string CommandMultiplexer::server_name() const {
    if (command_.empty()) return "no multiplexer";
    const bool tmux = command_.front() == "tmux";
    // Starts after the program and stops one short of the end, so that an option always has a
    // value to read. These options win over the environment variable.
    for (std::size_t i = 1; i + 1 < command_.size(); ++i) {
        if (command_[i] == "-L") return "tmux server -L " + command_[i + 1];
        if (command_[i] == "-S") return "tmux server at " + command_[i + 1];
    }
    if (!tmux) return command_.front();
    if (const auto variable = platform::env_var(MULTIPLEXER_SERVER_VARIABLE);
        variable && !variable->empty()) {
        // "/tmp/s,42,0" gives "/tmp/s"; without a comma, find returns npos and the whole value is
        // kept.
        return "tmux server at " + variable->substr(0, variable->find(','));
    }
    return "the default tmux server";
}

std::unique_ptr<CommandMultiplexer> tmux_multiplexer(std::vector<std::string> server) {
    std::vector<std::string> command = {"tmux"};
    // Server options must stand before the verb, which run appends after them.
    command.insert(command.end(), server.begin(), server.end());
    return std::make_unique<CommandMultiplexer>(std::move(command));
}

std::unique_ptr<CommandMultiplexer> psmux_multiplexer(const Psmux& psmux) {
    auto program = platform::path_to_utf8(psmux.path());
    // A path that cannot be converted to UTF-8 falls back to its display form.
    return std::make_unique<CommandMultiplexer>(
        std::vector<std::string>{program.value_or(platform::path_display(psmux.path()))});
}

std::expected<std::unique_ptr<Multiplexer>, MultiplexerError> system_multiplexer() {
    // tmux is not looked for here, so its absence shows as an error of the first command; a
    // missing psmux fails at once.
    if (!platform::is_windows()) return tmux_multiplexer();
    auto psmux = Psmux::make();
    if (!psmux) return std::unexpected(MultiplexerError{psmux.error().message});
    return psmux_multiplexer(*psmux);
}

}  // namespace vesk
