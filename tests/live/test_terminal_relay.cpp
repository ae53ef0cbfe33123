// The relay between the person's terminal and the agent's, against real
// pseudo-terminals: the person's terminal is a pair made by the test (the
// test types into its master and reads what the person sees there), the agent
// is the stand-in agent on the relay's own pseudo-terminal.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(TerminalRelay, NeedsPosix) {
    GTEST_SKIP() << "the stand-in agent and libvterm are POSIX only here";
}
#else
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "delivery/pane_gate.hpp"
#include "delivery/submit.hpp"
#include "live/relay_multiplexer.hpp"
#include "live/terminal_relay.hpp"
#include "platform/pseudo_terminal.hpp"
#include "platform/terminal_mode.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that does not exist yet reads as an empty string, which lets the tests poll for the
// agent's first write.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The person's terminal: a pair whose slave the relay uses, in raw mode as
// the wrapper sets it; a thread reads everything the person would see.
class PersonTerminal {
  public:
    PersonTerminal() {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0)
            throw std::runtime_error("openpty");
        // Raw mode also turns off echo, so what the reader collects was written by the relay and
        // is not the terminal repeating the typed keys.
        raw_.emplace(*platform::RawMode::enter({slave_}));
        // Drains the master all the time, since a full terminal buffer would block whoever writes
        // to the slave. The thread starts in the constructor's body, when mutex_ and seen_ already
        // exist although they are declared after reader_.
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                seen_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    PersonTerminal(const PersonTerminal&) = delete;
    PersonTerminal& operator=(const PersonTerminal&) = delete;
    ~PersonTerminal() {
        // The order matters: raw mode goes while its descriptor is still open, closing the slave
        // then wakes the reader, and the master is closed only after the join because the reader
        // still uses it until then.
        raw_.reset();
        ::close(slave_);  // the reader's read ends with EIO
        reader_.join();
        ::close(master_);
    }
    platform::Stream stream() const { return {slave_}; }
    // Returns void because ASSERT_EQ needs it. A short write fails here and does not show up later
    // as missing input.
    void type(std::string_view keys) const {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Returns a copy made under the lock, as the reader thread may append at any moment.
    std::string seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::optional<platform::RawMode> raw_;
    std::thread reader_;
    std::mutex mutex_;
    std::string seen_;
};

class TerminalRelayTest : public ::testing::Test {
  protected:
    // Starts the agent with its log and its raw input recorded in dir_, builds the relay on it,
    // and runs the relay until the screen shows an empty draft. Keys typed by a test thus meet an
    // agent that has drawn its prompt.
    void start(std::vector<std::string> options = {}) {
        std::vector<std::string> command{STAND_IN_AGENT_PATH, "--log",
                                         (dir_.path() / "log").string(), "--record-input",
                                         (dir_.path() / "input").string()};
        command.insert(command.end(), options.begin(), options.end());
        auto started = platform::PseudoTerminal::start(command, {}, {24, 80});
        ASSERT_TRUE(started.has_value()) << started.error().message();
        agent_.emplace(std::move(*started));
        relay_.emplace(*agent_, person_.stream(), person_.stream(), *wake_,
                       platform::WindowSize{24, 80});
        ASSERT_TRUE(relay_until([&] { return draft_first_row(relay_->screen().rows()) == ""; }));
    }

    void TearDown() override {
        // Empty when the test never got an agent started.
        if (agent_) {
            agent_->kill();
            (void)agent_->wait_for(10s);
        }
    }

    // Runs the relay until `done` holds (checked after each round) or 10 s pass.
    bool relay_until(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + 10s;
        // The condition is tested before the first step, so one that already holds costs no round.
        // Otherwise each step waits in slices of 50 ms, which keeps conditions on files and on
        // seen() polled even when the terminals are silent.
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            const auto event = relay_->step(50ms);
            if (!event) {
                ADD_FAILURE() << event.error().message;
                return false;
            }
            // No further output can make the condition true once the agent is gone, so it gets one
            // last look.
            if (*event == RelayEvent::AgentEnded) return done();
        }
        return true;
    }

    std::string log() const { return read_file(dir_.path() / "log"); }
    std::string input() const { return read_file(dir_.path() / "input"); }

    testing::TempDir dir_;
    PersonTerminal person_;
    std::optional<platform::Wake> wake_{*platform::Wake::create()};
    std::optional<platform::PseudoTerminal> agent_;
    // Built from the agent, the person's stream and the wake, so it is declared after them and
    // destroyed first.
    std::optional<TerminalRelay> relay_;
};

TEST_F(TerminalRelayTest, ThePersonsBytesReachTheAgentUnchangedAndItsOutputReachesThem) {
    start();
    // The agent asked for bracketed paste: the person's terminal heard it.
    EXPECT_TRUE(
        relay_until([&] { return person_.seen().find("\x1b[?2004h") != std::string::npos; }));
    // Bytes a relay might be tempted to interpret: DEL, a left arrow, a bracketed paste with a
    // carriage return inside, Ctrl-Z and a two-byte UTF-8 character, 32 bytes in all.
    const std::string keys = "ab\x7f\x1b[D\x1b[200~pasted\rline\x1b[201~\x1a\xc3\xa9";
    person_.type(keys);
    // Waits for at least the full length, so that surplus bytes still fail the exact comparison
    // below.
    ASSERT_TRUE(relay_until([&] { return input().size() >= keys.size(); })) << input();
    EXPECT_EQ(input(), keys);
    ASSERT_TRUE(relay_until([&] { return person_.seen().find("pasted") != std::string::npos; }));
    EXPECT_TRUE(relay_->draft_typed());
    ASSERT_TRUE(relay_->last_key().has_value());
}

TEST_F(TerminalRelayTest, APasteThroughTheRelayIsSubmittedAndLoggedWhole) {
    start({"--swallow-enter"});
    RelayMultiplexer multiplexer(*relay_, "agent", "stand_in_agent", 300ms);
    SystemSubmitClock clock;
    const std::string text = "mail from alpha\nsecond line";
    const auto report = submit_text(multiplexer, "agent", text, "vesk-mail", SubmitTiming{}, clock);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->outcome, SubmitOutcome::Submitted);
    // The log holds the byte count, then the text: 27, then the two lines. Equality with a single
    // entry also rules out a second submission.
    EXPECT_EQ(log(), std::to_string(text.size()) + "\n" + text + "\n");
    // Bracketed, since the agent asked for it.
    EXPECT_NE(input().find("\x1b[200~mail from alpha"), std::string::npos);
}

TEST_F(TerminalRelayTest, NothingIsPastedWhileThePersonTypesNorIntoTheirDraft) {
    start();
    RelayMultiplexer multiplexer(*relay_, "agent", "stand_in_agent", 300ms);
    person_.type("my own words");
    ASSERT_TRUE(
        relay_until([&] { return draft_first_row(relay_->screen().rows()) == "my own words"; }));
    ASSERT_TRUE(multiplexer.load_buffer("b", "mail").has_value());
    // Within the quiet time, and later with the draft still holding their text.
    for (int round = 0; round < 2; ++round) {
        // Round one falls to the 300 ms quiet time. By round two 350 ms have passed, and the typed
        // draft alone must hold the paste back.
        const auto pasted = multiplexer.paste_buffer("b", "agent");
        ASSERT_FALSE(pasted.has_value());
        EXPECT_NE(pasted.error().message.find("mail waits"), std::string::npos);
        std::this_thread::sleep_for(350ms);
    }
    // The person submits their draft: the paste goes in once they are quiet.
    person_.type("\r");
    ASSERT_TRUE(relay_until([&] { return !log().empty(); }));
    EXPECT_FALSE(relay_->draft_typed());
    // The Enter was a key too, so the quiet time runs again from there.
    std::this_thread::sleep_for(350ms);
    ASSERT_TRUE(multiplexer.paste_buffer("b", "agent").has_value());
    ASSERT_TRUE(relay_until([&] { return draft_first_row(relay_->screen().rows()) == "mail"; }));
    // Only the person's 12 bytes were submitted; the pasted mail is still a draft on the screen.
    EXPECT_EQ(log(), "12\nmy own words\n");
}

TEST_F(TerminalRelayTest, ErasingTheTypedDraftLetsMailInAgain) {
    start();
    person_.type("ab");
    ASSERT_TRUE(relay_until([&] { return draft_first_row(relay_->screen().rows()) == "ab"; }));
    EXPECT_TRUE(relay_->draft_typed());
    // One DEL for each typed character. Once the draft is empty again the flag must clear, or mail
    // would wait forever.
    person_.type("\x7f\x7f");
    ASSERT_TRUE(relay_until([&] { return draft_first_row(relay_->screen().rows()) == ""; }));
    EXPECT_FALSE(relay_->draft_typed());
}

TEST_F(TerminalRelayTest, AResizeReachesTheAgentAndTheModel) {
    start();
    // Fits one row at 80 columns but not at 40, so the redraw after the resize has to wrap it.
    const std::string words(60, 'w');
    person_.type(words);
    ASSERT_TRUE(relay_until([&] { return draft_first_row(relay_->screen().rows()) == words; }));
    ASSERT_TRUE(relay_->resize({10, 40}).has_value());
    EXPECT_EQ(relay_->screen().size(), (platform::WindowSize{10, 40}));
    // The stand-in draws at its terminal's width on its next key.
    person_.type("x");
    // The prompt takes 2 of the 40 columns, which leaves 38 for the draft. The other 22 letters
    // and the x wrap to the next row.
    ASSERT_TRUE(relay_until([&] {
        return draft_first_row(relay_->screen().rows()) == std::string(38, 'w');
    })) << relay_->screen().text();
}

TEST_F(TerminalRelayTest, AnAgentThatEndsClosesThePaneAndTheRelaySaysSo) {
    start();
    RelayMultiplexer multiplexer(*relay_, "agent", "stand_in_agent", 300ms);
    person_.type("/exit\r");
    bool ended = false;
    const auto deadline = Clock::now() + 10s;
    // Steps the relay directly because the event itself is checked here, and relay_until would
    // hide it behind its own result.
    while (!ended && Clock::now() < deadline) {
        const auto event = relay_->step(50ms);
        ASSERT_TRUE(event.has_value());
        ended = *event == RelayEvent::AgentEnded;
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(multiplexer.pane_exists("agent"), false);
    EXPECT_FALSE(multiplexer.paste_buffer("b", "agent").has_value());
    const auto end = agent_->wait_for(10s);
    // Both layers of the result must hold a value before the exit status is read.
    ASSERT_TRUE(end.has_value() && end->has_value());
    EXPECT_EQ((*end)->exit_status, 0);
}

TEST(TypingRefusal, MailWaitsForAQuietPersonWithAnEmptyDraft) {
    // One fixed instant serves every case, so the test needs no sleeping and 299 ms stays just
    // inside the 300 ms limit.
    const auto now = Clock::now();
    struct Case {
        bool draft_typed;
        std::optional<Clock::time_point> last_key;
        bool refused;
    };
    // Without a draft only the age of the last key counts: none or 1 s ago lets mail in, 299 ms
    // does not. With a draft, mail is refused even after an hour or with no key on record.
    const Case cases[] = {
        {false, std::nullopt, false}, {false, now - 1s, false}, {false, now - 299ms, true},
        {true, std::nullopt, true},   {true, now - 1h, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(typing_refusal(c.draft_typed, c.last_key, now, 300ms).has_value(), c.refused);
    }
}

}  // namespace
}  // namespace vesk
#endif
