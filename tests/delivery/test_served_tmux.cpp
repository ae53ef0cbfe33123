// A perch served by a real listener: `vesk poll listen` runs in a window of a
// private tmux server (tmux -L NAME -f /dev/null) and types into the stand-in
// agent in another; `vesk list` names it with its process id, and `vesk
// forget` leaves the perch alone until it has stopped.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(ServedTmux, NeedsTmux) {
    GTEST_SKIP() << "tmux and the stand-in agent run on POSIX systems";
}
#else
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;

class ServedTmux : public testing::CliTest {
  protected:
    ServedTmux() { name_ = "vesk-served-" + std::to_string(platform::current_process_id()); }
    ~ServedTmux() override { (void)tmux({"kill-server"}); }

    platform::ProgramResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"tmux", "-L", name_, "-f", "/dev/null"});
        auto result = platform::run_program(args, "", milliseconds(10000));
        if (!result) return {-1, "", result.error().message()};
        return *result;
    }

    static std::string first_line(const std::string& text) {
        return text.substr(0, text.find('\n'));
    }

    // The served_by member of the perch's row in `vesk list --json`.
    std::string served_by(const std::string& perch) {
        for (const auto& row : nlohmann::ordered_json::parse(ok({"list", "--json"}))) {
            if (row["id"] == perch) return row["served_by"].dump();
        }
        return "(no row)";
    }

    // Waits up to ten seconds for served_by(perch) to be `expected`.
    bool wait_served_by(const std::string& perch, const std::string& expected) {
        for (int look = 0; look < 200; ++look) {
            if (served_by(perch) == expected) return true;
            platform::sleep_for(milliseconds(50));
        }
        return false;
    }

    std::string name_;
};

TEST_F(ServedTmux, ARunningListenerKeepsItsPerchFromBeingForgotten) {
    const auto agent = testing::quote_arg(STAND_IN_AGENT_PATH) + " --log " +
                       testing::quote_arg((dir / "agent.log").string());
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "80", "-y", "20", agent}).exit_status, 0);
    const auto pane = first_line(tmux({"display-message", "-p", "#{pane_id}"}).output);
    // The server took this process's environment, RUQ_HOME included; exec
    // makes the listener the window's own process.
    const auto listen = "exec " + testing::quote_arg(VESK_CLI_PATH) + " poll alpha listen --pane " +
                        pane + " 2>" + testing::quote_arg((dir / "listener.err").string());
    ASSERT_EQ(tmux({"new-window", "-d", listen}).exit_status, 0);
    const auto pid = first_line(tmux({"display-message", "-p", "-t", ":1", "#{pane_pid}"}).output);
    ASSERT_FALSE(pid.empty());

    ASSERT_TRUE(wait_served_by("alpha", R"([{"server":"listener","pid":)" + pid + "}]"))
        << served_by("alpha") << "\n"
        << testing::read_bytes(dir / "listener.err");
    const auto refused = vesk({"forget", "alpha", "--force"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("served by the listener (process " + pid + ")"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(std::filesystem::exists(veskery() / "alpha" / PERCH_RECORD_FILE));

    // The listener ends with its window; its lock goes with it.
    ASSERT_EQ(tmux({"kill-window", "-t", ":1"}).exit_status, 0);
    ASSERT_TRUE(wait_served_by("alpha", "[]")) << served_by("alpha");
    const auto forgotten = vesk({"forget", "alpha"});
    EXPECT_EQ(forgotten.status, 0) << forgotten.err;
    EXPECT_FALSE(std::filesystem::exists(veskery() / "alpha"));
}

}  // namespace
}  // namespace vesk
#endif
