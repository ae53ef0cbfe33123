// The multiplexer driven through its command line: tmux from PATH, or
// psmux.exe, which is assumed to take tmux's verbs and options.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/multiplexer.hpp"
#include "delivery/psmux_executable.hpp"
#include "platform/platform.hpp"

namespace vesk {

// How long one multiplexer command may take before it is killed and fails.
inline constexpr std::chrono::milliseconds MULTIPLEXER_COMMAND_LIMIT{10000};

// Names the socket of the server that a program running in a tmux pane talks
// to, followed by a comma, the server's process id and the session.
inline constexpr std::string_view MULTIPLEXER_SERVER_VARIABLE = "TMUX";

// Runs each verb as one program call: the command given at construction (the
// program and any leading options, such as "-L" and a server name), then the
// verb and its arguments as separate arguments. Text reaches the multiplexer
// on standard input.
class CommandMultiplexer final : public Multiplexer {
  public:
    explicit CommandMultiplexer(std::vector<std::string> command);

    [[nodiscard]] std::expected<void, MultiplexerError> load_buffer(std::string_view name,
                                                                    std::string_view text) override;
    [[nodiscard]] std::expected<void, MultiplexerError> paste_buffer(
        std::string_view name, std::string_view pane) override;
    [[nodiscard]] std::expected<void, MultiplexerError> delete_buffer(
        std::string_view name) override;
    [[nodiscard]] std::expected<void, MultiplexerError> send_key(std::string_view pane,
                                                                 std::string_view key) override;
    [[nodiscard]] std::expected<std::string, MultiplexerError> capture(
        std::string_view pane) override;
    [[nodiscard]] std::expected<bool, MultiplexerError> pane_exists(std::string_view pane) override;
    [[nodiscard]] std::expected<std::optional<PaneState>, MultiplexerError> pane_state(
        std::string_view pane) override;
    // "tmux server -L NAME", "tmux server at SOCKET" (from -S, else from the
    // TMUX variable, read at the call), or "the default tmux server"; the
    // program's path for psmux. Every error of this class ends with it.
    [[nodiscard]] std::string server_name() const override;

    // The program and leading options every call begins with.
    [[nodiscard]] const std::vector<std::string>& command() const { return command_; }

  private:
    // Runs the command with `args`; the program's result, or an error naming
    // the verb when it cannot be run or does not end within the limit.
    [[nodiscard]] std::expected<platform::ProgramResult, MultiplexerError> run(
        const std::vector<std::string>& args, std::string_view input);

    // As run, but a non-zero exit status is an error too, with the
    // program's own message.
    [[nodiscard]] std::expected<platform::ProgramResult, MultiplexerError> run_checked(
        const std::vector<std::string>& args, std::string_view input);

    std::vector<std::string> command_;
};

// tmux from PATH; `server` goes before every verb (for example "-L" and a
// server name). Without it tmux talks to the server that TMUX names.
[[nodiscard]] std::unique_ptr<CommandMultiplexer> tmux_multiplexer(
    std::vector<std::string> server = {});

// The located psmux.exe.
[[nodiscard]] std::unique_ptr<CommandMultiplexer> psmux_multiplexer(const Psmux& psmux);

// The multiplexer of this system: psmux.exe from the home's bin directory on
// Windows (failing with its not-found message when it is absent), tmux elsewhere.
[[nodiscard]] std::expected<std::unique_ptr<Multiplexer>, MultiplexerError> system_multiplexer();

}  // namespace vesk
