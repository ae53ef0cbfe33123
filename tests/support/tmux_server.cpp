/*
 * Drives a separate tmux server by running the tmux program once per request; the name given to -L
 * on each call leads back to the same server. The constructor picks that name before its first
 * command, starts the session, then asks for the pane's id and the socket. A tmux command that
 * fails shows in its result or in the start errors rather than as an exception.
 */
#include "support/tmux_server.hpp"

#include <atomic>

namespace vesk::testing {
namespace {

// Text without a line feed comes back whole, since find then gives npos; empty output stays empty,
// which the constructor takes as a failed start.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes in sh, so the quote is closed, an
            // escaped one added and a new one opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    return quoted + "'";
}

std::string stand_in_command(const std::filesystem::path& agent, const std::filesystem::path& log,
                             const std::vector<std::string>& quirks) {
    std::string command = shell_quoted(agent.string()) + " --log " + shell_quoted(log.string());
    for (const auto& quirk : quirks) command += " " + quirk;
    return command;
}

std::vector<std::string> log_records(const std::filesystem::path& log) {
    std::vector<std::string> records;
    const auto text = platform::read_text_file(log);
    if (!text) return records;
    std::size_t at = 0;
    while (at < text->size()) {
        const auto end = text->find('\n', at);
        if (end == std::string::npos) break;
        const auto length = std::stoul(text->substr(at, end - at));
        // The count, not a line feed, ends a record, so its text may span lines. For "2\nhi\n",
        // end is 1 and the record needs 1 + 1 + 2 + 1 = 5 bytes; with only 4 there it is left out.
        if (end + 1 + length + 1 > text->size()) break;  // still being written
        records.push_back(text->substr(end + 1, length));
        at = end + 1 + length + 1;
    }
    return records;
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is looked at before the clock, so even a zero limit gives it one look, and one
    // more follows the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::sleep_for(every);
    }
    return true;
}

TmuxServer::TmuxServer(const std::string& command, TmuxPaneSize size, const std::string& window) {
    static std::atomic<int> servers = 0;
    name_ = "vesk-test-" + std::to_string(platform::current_process_id()) + "-" +
            std::to_string(++servers);
    std::vector<std::string> args = {
        "new-session", "-d", "-x", std::to_string(size.width), "-y", std::to_string(size.height)};
    if (!window.empty()) args.insert(args.end(), {"-n", window});
    // The command goes last because tmux stops reading options there; -n after it would not name
    // the window.
    args.push_back(command);
    const auto run = tmux(args);
    if (run.exit_status != 0) {
        start_errors_ =
            "tmux new-session failed (" + std::to_string(run.exit_status) + "): " + run.errors;
        return;
    }
    pane_ = first_line(tmux({"list-panes", "-F", "#{pane_id}"}).output);
    socket_ = first_line(tmux({"display-message", "-p", "#{socket_path}"}).output);
    started_ = !pane_.empty() && !socket_.empty();
    if (!started_) start_errors_ = "tmux did not name the pane or its socket";
}

TmuxServer::~TmuxServer() {
    (void)tmux({"kill-server"});
}

platform::ProgramResult TmuxServer::tmux(std::vector<std::string> args) const {
    // Both options must precede the subcommand; /dev/null keeps the user's tmux configuration out.
    args.insert(args.begin(), {"tmux", "-L", name_, "-f", "/dev/null"});
    auto result = platform::run_program(args, "", COMMAND_LIMIT);
    if (!result) return {-1, "", result.error().message()};
    return *result;
}

std::string TmuxServer::screen(const std::string& target) const {
    return tmux({"capture-pane", "-p", "-t", target.empty() ? pane_ : target}).output;
}

}  // namespace vesk::testing
