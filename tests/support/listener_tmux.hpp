// What the tests of the listener against a real tmux share: a throwaway home
// with the perch "beta", the stand-in agent's log, and the built tool started
// in the background with TMUX naming a private server. Header only: the test
// files are built with VESK_CLI_PATH. POSIX only, as tmux is.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "perch/file_names.hpp"
#include "support/fixtures.hpp"
#include "support/tmux_server.hpp"
#include "support/vesk_process.hpp"

namespace vesk::testing {

class ListenerTmuxTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv home{"RUQ_HOME", (dir / "home").string()};
    ScopedEnv wrapper{"VESK_UNDER_WRAPPER", std::nullopt};
    const std::filesystem::path log = dir / "agent.log";
    const std::string perch = "beta";

    std::filesystem::path perch_path() const { return dir / "home" / VESKERY_DIR_NAME / perch; }

    // A `vesk` run in the background with TMUX set to `server` and RUQ_HOME
    // to the test's home (and `env` on top), its standard error in `errors`.
    std::unique_ptr<VeskProcess> vesk(
        const TmuxServer& server, const std::vector<std::string>& args, const std::string& errors,
        std::vector<std::pair<std::string, std::string> > env = {}) const {
        env.insert(env.begin(),
                   {{"TMUX", server.tmux_variable()}, {"RUQ_HOME", (dir / "home").string()}});
        return std::make_unique<VeskProcess>(VESK_CLI_PATH, args, env, dir / errors);
    }

    // The perch's listener on the server's pane, with `flags` after the pane.
    std::unique_ptr<VeskProcess> listen(const TmuxServer& server,
                                        std::vector<std::string> flags = {},
                                        const std::string& errors = "listener.err") const {
        std::vector<std::string> args = {"poll", perch, "listen", "--pane", server.pane()};
        args.insert(args.end(), flags.begin(), flags.end());
        return vesk(server, args, errors);
    }
};

}  // namespace vesk::testing
