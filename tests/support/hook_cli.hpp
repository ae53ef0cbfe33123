// The tool's hook commands run as the agent host runs them, in a throwaway
// user home (HOME, and USERPROFILE on Windows) that holds the host's default
// settings document, with no host config directory, env file or perch named.
// Header only, as cli_runner.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/cli_runner.hpp"
#include "support/fixtures.hpp"

namespace vesk::testing {

class HookCliTest : public CliTest {
  protected:
    ScopedEnv user_home_{"HOME", (dir / "user").string()};
    ScopedEnv user_profile_{"USERPROFILE", (dir / "user").string()};
    // The settings document is the default one below HOME unless a test names
    // a config directory itself.
    ScopedEnv config_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
    ScopedEnv env_file_{"CLAUDE_ENV_FILE", std::nullopt};
    ScopedEnv perch_{"VESK_PERCH", std::nullopt};

    // The host's default settings document in that home.
    std::filesystem::path settings() const { return dir / "user" / ".claude" / "settings.json"; }

    // The executable as the hooks name it: its absolute, resolved path.
    static std::string exe() { return std::filesystem::canonical(vesk_cli()).string(); }
};

}  // namespace vesk::testing
