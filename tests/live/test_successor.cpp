// Which replaced executable takes the live wrapper's session over: the running
// one's file changed, or the file the host's plugin manifest names, looked at
// again whenever it changes (a half-installed one refused earlier included).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/host_files.hpp"
#include "live/successor.hpp"
#include "perch/file_names.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

class SuccessorTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv profile{"USERPROFILE", dir.path().string()};
    const std::filesystem::path exe = dir / "vesk";
    const std::filesystem::path plugin = dir / "plugin";
    const std::filesystem::path plugin_vesk =
        plugin / BIN_DIR_NAME / (platform::is_windows() ? "vesk.exe" : "vesk");

    void SetUp() override {
        write_bytes(exe, "first build");
        std::filesystem::create_directories(plugin_vesk.parent_path());
    }

    void name_plugin() const {
        const auto manifest =
            dir / HOST_DIR_NAME / HOST_PLUGINS_DIR_NAME / HOST_INSTALLED_PLUGINS_FILE;
        std::filesystem::create_directories(manifest.parent_path());
        write_bytes(manifest, R"({"plugins": {"ruq@kelbra": [{"installPath": ")" +
                                  plugin.generic_string() + R"("}]}})");
    }
};

TEST_F(SuccessorTest, TheRunningFileChangedIsTheSuccessorUntilNoted) {
    SuccessorWatch watch(exe);
    EXPECT_EQ(watch.successor(), std::nullopt);
    write_bytes(exe, "the second build, longer");
    EXPECT_EQ(watch.successor(), exe);
    watch.note_present();
    EXPECT_EQ(watch.successor(), std::nullopt);
}

TEST_F(SuccessorTest, ThePluginsFileIsLookedAtAgainEachTimeItChanges) {
    SuccessorWatch watch(exe);
    name_plugin();
    EXPECT_EQ(watch.successor(), std::nullopt) << "named, not there yet";
    write_bytes(plugin_vesk, "half");
    EXPECT_EQ(watch.successor(), plugin_vesk);
    watch.note_present();  // refused: not again while it stays so
    EXPECT_EQ(watch.successor(), std::nullopt);
    write_bytes(plugin_vesk, "half and the rest of it");
    EXPECT_EQ(watch.successor(), plugin_vesk);
    watch.note_present();
    EXPECT_EQ(watch.successor(), std::nullopt);
}

TEST_F(SuccessorTest, APluginFileAlreadyThereAtTheStartIsNoSuccessor) {
    name_plugin();
    write_bytes(plugin_vesk, "installed before");
    SuccessorWatch watch(exe);
    EXPECT_EQ(watch.successor(), std::nullopt);
    // The running executable itself, named by the manifest: never its own successor.
    SuccessorWatch itself(plugin_vesk);
    write_bytes(plugin_vesk, "installed again, in place");
    EXPECT_EQ(itself.successor(), plugin_vesk) << "its own file changed";
    itself.note_present();
    EXPECT_EQ(itself.successor(), std::nullopt);
}

}  // namespace
}  // namespace vesk
