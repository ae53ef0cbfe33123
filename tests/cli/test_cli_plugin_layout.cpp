// The plugin folder that scripts/package-plugin builds, installed into a
// throwaway host home as the host installs it, is what the live wrapper's
// handoff finds through installed_plugins.json. POSIX only (the script is
// bash, the fixture copies the build's executable).
#include <gtest/gtest.h>

#include <filesystem>

#include "live/handoff.hpp"
#include "live/successor.hpp"
#include "platform/platform.hpp"
#include "support/cli_runner.hpp"
#include "support/stand_in_host.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PluginLayout, TheHandoffFindsThePackagedPluginsVeskThroughTheManifest) {
    testing::TempDir dir;
    const auto home = dir / "host" / "home";
    testing::ScopedEnv home_variable{"HOME", home.string()};
    const fs::path exe = testing::vesk_cli();
    SuccessorWatch watch(exe);
    EXPECT_EQ(installed_plugin(), std::nullopt);
    EXPECT_EQ(watch.successor(), std::nullopt);

    const auto installed =
        testing::install_plugin(PACKAGE_PLUGIN_SCRIPT, exe.string(), dir / "host");
    ASSERT_TRUE(installed) << installed.error();
    const auto plugin = installed_plugin();
    ASSERT_TRUE(plugin.has_value());
    EXPECT_EQ(plugin->manifest, home / ".claude" / "plugins" / "installed_plugins.json");
    EXPECT_EQ(plugin->install_path, installed->install_path.string());
    // The wrapper hands its session to the plugin's own executable, which runs.
    const auto successor = watch.successor();
    ASSERT_TRUE(successor.has_value());
    EXPECT_EQ(*successor, installed->install_path / "bin" / "vesk");
    const auto run = platform::run_program({successor->string(), "--help"}, "", 30s);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_status, 0) << run->errors;
    // Noted, the same manifest names no successor any more.
    watch.note_present();
    EXPECT_EQ(watch.successor(), std::nullopt);
}

}  // namespace
}  // namespace vesk
