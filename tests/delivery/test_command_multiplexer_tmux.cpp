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

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "delivery/command_multiplexer.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/tmux_server.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::shell_quoted;
using testing::TempDir;

constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
constexpr std::string_view IDLE = "-- stand-in agent: idle --";

// A private tmux server with one pane of `width` columns running `command`,
// and the command multiplexer that drives it.
class TmuxPane {
  public:
    TmuxPane(const std::string& command, int width)
        : server_(command, testing::TmuxPaneSize{width, 20}),
          multiplexer_(tmux_multiplexer({"-L", server_.name(), "-f", "/dev/null"})) {
        EXPECT_TRUE(server_.started()) << server_.start_errors();
    }

    platform::ProgramResult tmux(std::vector<std::string> args) const {
        return server_.tmux(std::move(args));
    }

    // The pane as tmux shows it, rows as drawn (no joining).
    std::string screen() const { return server_.screen(); }
    const std::string& pane() const { return server_.pane(); }
    Multiplexer& multiplexer() { return *multiplexer_; }

    // Waits up to ten seconds for `done`; false, with the screen reported, when it never holds.
    bool wait_until(const std::function<bool()>& done) const {
        if (testing::poll_until(done, std::chrono::seconds(10), milliseconds(20))) return true;
        ADD_FAILURE() << "timed out; the pane shows:\n" << screen();
        return false;
    }

  private:
    testing::TmuxServer server_;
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
    TmuxPane pane{testing::stand_in_command(
                      STAND_IN_AGENT_PATH, log,
                      {"--record-input", shell_quoted(record.string()), "--typed-commands"}),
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
