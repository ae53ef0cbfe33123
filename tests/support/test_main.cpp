// The entry point of every test executable: before any test runs, HOME,
// XDG_DATA_HOME, RUQ_HOME, CLAUDE_CONFIG_DIR and TMUX_TMPDIR (on Windows also
// USERPROFILE and LOCALAPPDATA) point into a private temporary directory, so
// that a test run however it is started (ctest, the binary by hand) never
// writes into the user's home, the host's settings or the user's tmux
// servers. Child processes inherit them. The directory goes when the tests end.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;

struct PrivateVariable {
    std::string_view name;
    std::string_view directory;  // below the private directory
    bool windows_only = false;
};

constexpr PrivateVariable PRIVATE_VARIABLES[] = {
    {"HOME", "home"},
    {"XDG_DATA_HOME", "data"},
    {"RUQ_HOME", "ruq"},
    {"CLAUDE_CONFIG_DIR", "claude"},
    {"TMUX_TMPDIR", "tmux"},
    {"USERPROFILE", "profile", true},
    {"LOCALAPPDATA", "local", true},
};

// Creates each variable's directory below `root` and points the variable at
// it; false, with a line on standard error, when either fails.
bool make_private(const fs::path& root) {
    for (const auto& variable : PRIVATE_VARIABLES) {
        if (variable.windows_only && !vesk::platform::is_windows()) continue;
        const auto directory = root / variable.directory;
        std::error_code ec;
        fs::create_directories(directory, ec);
        if (ec || !vesk::platform::set_env_var(variable.name, directory.string())) {
            std::fprintf(stderr, "cannot give the tests a private %.*s at %s\n",
                         static_cast<int>(variable.name.size()), variable.name.data(),
                         directory.string().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const vesk::testing::TempDir root;
    if (!make_private(root.path())) return 1;
    return RUN_ALL_TESTS();
}
