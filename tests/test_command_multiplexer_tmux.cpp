// The tmux verbs of the command multiplexer against a real tmux: a private
// server (tmux -L NAME -f /dev/null) per test, its pane running the stand-in
// agent (which records every byte it reads and tells a paste from typing) or
// a program that prints a line wider than the pane. Every wait is bounded and
// fails with what the pane shows.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(CommandMultiplexerTmux, NeedsTmux) {
    GTEST_SKIP() << "tmux and the stand-in agent run on POSIX systems";
}
#else
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "delivery/command_multiplexer.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;

constexpr auto COMMAND_LIMIT = milliseconds(10000);
constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
constexpr std::string_view IDLE = "-- stand-in agent: idle --";

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A private tmux server with one pane of `width` columns running `command`,
// and the command multiplexer that drives it.
class TmuxPane {
  public:
    TmuxPane(const std::string& command, int width) {
        static int servers = 0;
        name_ = "vesk-cm-test-" + std::to_string(::getpid()) + "-" + std::to_string(++servers);
        const auto started =
            tmux({"new-session", "-d", "-x", std::to_string(width), "-y", "20", command});
        EXPECT_EQ(started.exit_status, 0) << started.errors;
        const auto panes = tmux({"list-panes", "-F", "#{pane_id}"}).output;
        pane_ = panes.substr(0, panes.find('\n'));
        multiplexer_ = tmux_multiplexer({"-L", name_, "-f", "/dev/null"});
    }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;
    ~TmuxPane() { (void)tmux({"kill-server"}); }

    platform::ProgramResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"tmux", "-L", name_, "-f", "/dev/null"});
        auto result = platform::run_program(args, "", COMMAND_LIMIT);
        if (!result) return {-1, "", result.error().message()};
        return *result;
    }

    // The pane as tmux shows it, rows as drawn (no joining).
    std::string screen() const { return tmux({"capture-pane", "-p", "-t", pane_}).output; }
    const std::string& pane() const { return pane_; }
    Multiplexer& multiplexer() { return *multiplexer_; }

    // Waits up to ten seconds for `done`; false, with the screen reported, when it never holds.
    bool wait_until(const std::function<bool()>& done) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "timed out; the pane shows:\n" << screen();
                return false;
            }
            platform::sleep_for(milliseconds(20));
        }
        return true;
    }

  private:
    std::string name_;
    std::string pane_;
    std::unique_ptr<CommandMultiplexer> multiplexer_;
};

std::string read_or_empty(const std::filesystem::path& path) {
    return platform::read_text_file(path).value_or("");
}

// The stand-in agent, recording its input, with typed commands acted on.
class StandInTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path log = dir / "submitted.log";
    std::filesystem::path record = dir / "raw.bin";
    TmuxPane pane{shell_quoted(STAND_IN_AGENT_PATH) + " --log " + shell_quoted(log.string()) +
                      " --record-input " + shell_quoted(record.string()) + " --typed-commands",
                  100};

    void SetUp() override {
        // Bracketed paste is on once the stand-in has drawn its first screen.
        ASSERT_TRUE(pane.wait_until([&] { return pane.screen().find(IDLE) != std::string::npos; }));
    }

    void paste(std::string_view text) {
        ASSERT_TRUE(pane.multiplexer().load_buffer("vesk-test", text).has_value());
        const auto pasted = pane.multiplexer().paste_buffer("vesk-test", pane.pane());
        ASSERT_TRUE(pasted.has_value()) << pasted.error().message;
    }
};

// A delivery's buffer is gone from the server once pasted: nothing of the
// message stays behind in tmux.
TEST_F(StandInTest, PasteLeavesNoBufferBehind) {
    paste("--- [INCOMING] message from alpha ---\nsecret");
    // The paste command has ended: whatever it leaves in the server is there now.
    const auto buffers = pane.tmux({"list-buffers", "-F", "#{buffer_name}"});
    EXPECT_EQ(buffers.output, "") << buffers.errors;
}

// The paste reaches the agent bracketed, byte for byte, line feeds kept: it
// is taken as text, not typed, so its `/` and its line feeds are not keys.
TEST_F(StandInTest, PasteArrivesBracketedAndIsTakenAsText) {
    const std::string text = "/clear the cache\n!rm -rf build\nplease";
    paste(text);
    ASSERT_TRUE(pane.wait_until([&] { return read_or_empty(record).ends_with(PASTE_END); }));
    EXPECT_EQ(read_or_empty(record), std::string(PASTE_START) + text + std::string(PASTE_END));
    ASSERT_TRUE(pane.multiplexer().send_key(pane.pane(), "Enter").has_value());
    const std::string expected = std::to_string(text.size()) + "\n" + text + "\n";
    EXPECT_TRUE(pane.wait_until([&] { return read_or_empty(log) == expected; }))
        << "logged: " << read_or_empty(log);
}

// The stand-in's typed keys act as an agent's do: the same text typed is a
// slash command, run and never submitted as a message.
TEST_F(StandInTest, TheSameTextTypedIsACommand) {
    ASSERT_TRUE(pane.tmux({"send-keys", "-t", pane.pane(), "-l", "/clear the cache"}).exit_status ==
                0);
    ASSERT_TRUE(pane.multiplexer().send_key(pane.pane(), "Enter").has_value());
    ASSERT_TRUE(pane.wait_until(
        [&] { return pane.screen().find("ran: /clear the cache") != std::string::npos; }));
    EXPECT_EQ(read_or_empty(log), "");
}

// On a pane narrower than a line, the capture gives the line whole: its end
// is found where the pane wrapped it.
TEST(CommandMultiplexerTmux, CaptureJoinsALineThePaneWrapped) {
    std::string line;
    for (int i = 0; line.size() < 70; ++i) line += "word" + std::to_string(i) + "-";
    TmuxPane pane("printf '%s\\n' " + shell_quoted(line) + "; exec cat", 20);
    ASSERT_TRUE(pane.wait_until([&] { return pane.screen().find("word0") != std::string::npos; }));
    const auto captured = pane.multiplexer().capture(pane.pane());
    ASSERT_TRUE(captured.has_value()) << captured.error().message;
    EXPECT_NE(captured->find(line + "\n"), std::string::npos) << *captured;
}

}  // namespace
}  // namespace vesk
#endif
