// What the tests of the live wrapper against a real tmux share: `vesk live`
// started in windows of a private tmux server with the stand-in agent as its
// agent program, a throwaway home, and bounded waits that fail with the
// pane's content and the wrapper's log. Header only: the test files are built
// with VESK_CLI_PATH and STAND_IN_AGENT_PATH. POSIX only, as tmux is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/live_files.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/tmux_server.hpp"

namespace vesk::testing {

using std::chrono::milliseconds;

inline std::string text_of(const std::filesystem::path& path) {
    return platform::read_text_file(path).value_or("");
}

// The lines of `text` that start with `prefix`.
inline std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const auto line = text.substr(at, end - at);
        if (line.starts_with(prefix)) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

class LiveTmuxTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv home{"RUQ_HOME", (dir / "home").string()};
    ScopedEnv wrapper{"VESK_UNDER_WRAPPER", std::nullopt};
    const std::string perch = "alpha";
    const std::filesystem::path record = dir / "record";
    const std::filesystem::path agent_log = dir / "agent.log";
    std::unique_ptr<TmuxServer> server;  // started with the first window
    int windows = 0;
    // What the window's shell runs once the wrapper has ended.
    std::string after_wrapper = "sleep 600";

    platform::ProgramResult tmux(std::vector<std::string> args) const {
        if (!server) return {-1, "", "no tmux server started yet"};
        return server->tmux(std::move(args));
    }

    std::filesystem::path perch_path() const { return dir / "home" / VESKERY_DIR_NAME / perch; }

    // Starts `vesk live` in a new window; its exit status goes to exit-N, and
    // the window's shell then runs after_wrapper (it sleeps), so that the
    // terminal stays open. The
    // window's name is returned.
    std::string start_live(const std::vector<std::string>& options = {},
                           const std::vector<std::string>& agent_options = {},
                           const std::string& vesk = VESK_CLI_PATH) {
        const std::string name = "w" + std::to_string(++windows);
        std::string command = "env RUQ_HOME=" + shell_quoted((dir / "home").string()) +
                              " HOME=" + shell_quoted((dir / "userhome").string()) + " " +
                              shell_quoted(vesk) + " live " + perch + " --agent " +
                              shell_quoted(STAND_IN_AGENT_PATH);
        for (const auto& option : options) command += " " + option;
        command += " -- --log " + shell_quoted(agent_log.string()) + " --sessions " +
                   shell_quoted((dir / "sessions").string()) + " --record " +
                   shell_quoted(record.string());
        for (const auto& option : agent_options) command += " " + option;
        command += " 2>" + shell_quoted((dir / ("err-" + name)).string());
        command +=
            "; echo $? >" + shell_quoted((dir / ("exit-" + name)).string()) + "; " + after_wrapper;
        std::filesystem::create_directories(dir / "sessions");
        if (windows == 1) {
            server = std::make_unique<TmuxServer>(command, TmuxPaneSize{}, name);
            EXPECT_TRUE(server->started()) << server->start_errors();
        } else {
            const auto started = tmux({"new-window", "-d", "-n", name, command});
            EXPECT_EQ(started.exit_status, 0) << started.errors;
        }
        return name;
    }

    std::string screen(const std::string& window) const {
        return server ? server->screen(window) : std::string();
    }

    void type(const std::string& window, const std::string& text) const {
        (void)tmux({"send-keys", "-t", window, "-l", text});
        platform::sleep_for(milliseconds(100));
        (void)tmux({"send-keys", "-t", window, "Enter"});
    }

    std::vector<std::string> starts() const { return lines_starting(text_of(record), "args "); }

    std::optional<int> exit_of(const std::string& window) const {
        const auto text = platform::read_text_file(dir / ("exit-" + window));
        if (!text || text->empty()) return std::nullopt;
        return std::stoi(*text);
    }

    std::optional<InfoJson> info() const {
        const auto text = platform::read_text_file(perch_path() / PERCH_RECORD_FILE);
        if (!text) return std::nullopt;
        auto parsed = from_json(*text);
        if (!parsed) return std::nullopt;
        return *parsed;
    }

    // What each wrapper started so far wrote on its standard error.
    std::string errors_of_windows() const {
        std::string text;
        for (int w = 1; w <= windows; ++w) {
            const auto name = "w" + std::to_string(w);
            text += "\nstandard error of " + name + ":\n" + text_of(dir / ("err-" + name));
        }
        return text;
    }

    bool wait_until(const std::function<bool()>& done, const std::string& what,
                    milliseconds limit = milliseconds(30000)) {
        if (poll_until(done, limit, milliseconds(50))) return true;
        ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what
                      << "\nscreen of w1:\n"
                      << screen("w1") << "\nlive.log:\n"
                      << text_of(perch_path() / LIVE_LOG_FILE) << "\nstarts:\n"
                      << text_of(record) << errors_of_windows();
        return false;
    }

    bool wait_for_starts(std::size_t count) {
        return wait_until([&] { return starts().size() >= count; },
                          std::to_string(count) + " agent start(s)");
    }

    // The session id in a start line: the word after --session-id or --resume.
    static std::string session_of(const std::string& start) {
        for (const std::string_view flag : {"--session-id ", "--resume "}) {
            const auto at = start.find(flag);
            if (at != std::string::npos) {
                const auto from = at + flag.size();
                return start.substr(from, start.find(' ', from) - from);
            }
        }
        return "";
    }

    std::string log_text() const { return text_of(perch_path() / LIVE_LOG_FILE); }

    // How often `what` occurs in `text`.
    static std::size_t occurrences(const std::string& text, std::string_view what) {
        std::size_t count = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

    // A copy of the built tool at dir/bin/vesk, for a wrapper whose file a test
    // replaces.
    std::filesystem::path own_vesk() const {
        const auto vesk = dir / "bin" / "vesk";
        std::filesystem::create_directories(vesk.parent_path());
        std::filesystem::copy_file(VESK_CLI_PATH, vesk,
                                   std::filesystem::copy_options::overwrite_existing);
        return vesk;
    }

    // A new build put in place of `vesk` by a rename, as an atomic install does.
    static void install_over(const std::filesystem::path& vesk) {
        const auto next = vesk.parent_path() / "vesk.new";
        std::filesystem::copy_file(VESK_CLI_PATH, next,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(next, vesk);
    }

    // Waits for the successor of generation `gen` to have taken the session over.
    bool wait_for_generation(std::uint32_t gen, milliseconds limit = milliseconds(30000)) {
        const auto line = "(generation " + std::to_string(gen) + ")\n";
        return wait_until(
            [&] {
                const auto log = log_text();
                const auto at = log.find("took over session ");
                return at != std::string::npos && log.find(line, at) != std::string::npos &&
                       occurrences(log, "took over session ") >= gen;
            },
            "the takeover of generation " + std::to_string(gen), limit);
    }
};

}  // namespace vesk::testing
