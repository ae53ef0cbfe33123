/*
 * Checks how the home directory is chosen from environment variables and which directories get
 * created under it. The rule tests hand choose_home a made-up environment and an explicit rule
 * set, so both the Windows and the POSIX order run on either system. The HomeLayout tests set real
 * variables around a temporary directory and call ruq_home, bin_dir and perch_dir, looking at the
 * returned path and at what then exists on disk. The death tests cover the paths that end the
 * process with exit code 1 and a message on stderr.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "delivery/psmux_executable.hpp"
#include "live/live_files.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "platform/atomic_file.hpp"
#include "spool/spool_files.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// An environment made of a map: a missing key is an absent variable.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
    // The lambda owns the map, so the lookup stays valid after env_of returns. std::less<> in the
    // map type lets find() take the string_view without building a string. A key with an empty
    // value comes back as an empty string, not as nullopt, and the cases below depend on that
    // difference.
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// `path` made absolute in this system's form: "/x" is absolute on POSIX, but
// needs a drive ("C:/x") on Windows.
std::string absolute(const std::string& path) {
    // With "/x", POSIX returns "/x" and Windows returns "C:/x". The XDG_DATA_HOME and HOME cases
    // need this because a relative value there is passed over.
    return fs::path(path).is_absolute() ? path : "C:" + path;
}

struct HomeCase {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    HomeRules rules;
    // A choice is compared as a whole, so a right path with the wrong source fails too.
    std::optional<HomeChoice> expected;  // nothing: no location
};

TEST(ChooseHome, FollowsTheRulesInOrder) {
    const auto R = HomeSource::RuqHome;
    const auto D = HomeSource::Default;
    const auto W = HomeRules::Windows;
    const auto P = HomeRules::Posix;
    // Each case sets a variable of lower rank beside the one expected to win, or leaves the winner
    // empty, to show the order. Empty values differ by variable: an empty LOCALAPPDATA or HOME is
    // skipped, while an empty USERPROFILE still counts and gives the relative "AppData/Local/ruq".
    const std::vector<HomeCase> cases = {
        {"ruq home wins unchanged",
         {{"RUQ_HOME", "rel/custom-ruq/"}, {"LOCALAPPDATA", "/l"}},
         W,
         HomeChoice{"rel/custom-ruq/", R}},
        {"empty ruq home falls through",
         {{"RUQ_HOME", ""}, {"LOCALAPPDATA", "/l"}},
         W,
         HomeChoice{fs::path("/l") / "ruq", D}},
        {"local app data",
         {{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}},
         W,
         HomeChoice{fs::path("/l") / "ruq", D}},
        {"empty local app data falls to profile",
         {{"LOCALAPPDATA", ""}, {"USERPROFILE", "/u"}},
         W,
         HomeChoice{fs::path("/u") / "AppData" / "Local" / "ruq", D}},
        {"empty profile gives a relative path",
         {{"USERPROFILE", ""}},
         W,
         HomeChoice{fs::path("AppData") / "Local" / "ruq", D}},
        {"nothing set on windows", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, W, std::nullopt},
        {"profile before the posix fallbacks",
         {{"USERPROFILE", "/u"}, {"HOME", "/h"}},
         P,
         HomeChoice{fs::path("/u") / "AppData" / "Local" / "ruq", D}},
        {"xdg data home",
         {{"XDG_DATA_HOME", absolute("/x")}, {"HOME", absolute("/h")}},
         P,
         HomeChoice{fs::path(absolute("/x")) / "ruq", D}},
        {"relative xdg data home is ignored",
         {{"XDG_DATA_HOME", "x"}, {"HOME", absolute("/h")}},
         P,
         HomeChoice{fs::path(absolute("/h")) / ".local" / "share" / "ruq", D}},
        {"home",
         {{"HOME", absolute("/h")}},
         P,
         HomeChoice{fs::path(absolute("/h")) / ".local" / "share" / "ruq", D}},
        {"nothing usable on posix", {{"HOME", ""}, {"XDG_DATA_HOME", "rel"}}, P, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = choose_home(env_of(c.vars), c.rules);
        if (c.expected) {
            // ASSERT stops before the dereference on the next line, which needs a value.
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(got.has_value()) << c.name;
        }
    }
}

// An empty map means that no variable is set, so each rule set reaches its own failure.
TEST(ChooseHome, FailureMessagesNameTheWayOut) {
    const auto windows = choose_home(env_of({}), HomeRules::Windows);
    ASSERT_FALSE(windows.has_value());
    EXPECT_EQ(windows.error().message, "LOCALAPPDATA or USERPROFILE must be set on Windows");
    const auto posix = choose_home(env_of({}), HomeRules::Posix);
    ASSERT_FALSE(posix.has_value());
    EXPECT_EQ(posix.error().message, "Failed to find a home directory");
    EXPECT_EQ(posix.error().reason, "set RUQ_HOME");
}

TEST(CheckPathComponent, AcceptsOnlyOnePlainComponent) {
    using namespace std::string_literals;
    // "..." passes because just "." and ".." are special among names made of dots. A space and
    // non-ASCII bytes pass here, although validate_id is stricter about characters.
    for (const auto& id : {"alpha"s, "alpha-psyche"s, "a.b"s, "..."s, "caf\xc3\xa9"s, " "s}) {
        EXPECT_TRUE(check_path_component(id).has_value()) << id;
    }
    // The s suffix keeps the NUL inside "a\0b"; a plain literal turned into a string would stop at
    // "a" and be accepted. Backslash and colon are refused on every system, not just on Windows.
    for (const auto& id :
         {""s, "."s, ".."s, "../x"s, "a/b"s, "/abs"s, "a\\b"s, "a\0b"s, "C:"s, "a:b"s}) {
        const auto result = check_path_component(id);
        ASSERT_FALSE(result.has_value()) << id;
        EXPECT_EQ(result.error().id, id);
    }
}

class HomeLayout : public ::testing::Test {
  protected:
    // Must stay declared before the variable below, whose initial value is built from this
    // directory.
    TempDir dir;
    // The directory is named but not created, so a test can tell whether the call under test made
    // it.
    ScopedEnv home{"RUQ_HOME", (dir / "custom-ruq").string()};
};

TEST_F(HomeLayout, RuqHomeIsReturnedExactlyAndCreated) {
    EXPECT_EQ(ruq_home(), dir / "custom-ruq");
    EXPECT_TRUE(fs::is_directory(dir / "custom-ruq"));
    EXPECT_EQ(bin_dir(), dir / "custom-ruq" / BIN_DIR_NAME);
    EXPECT_TRUE(fs::is_directory(dir / "custom-ruq" / BIN_DIR_NAME));
}

TEST_F(HomeLayout, PerchDirCreatesVeskeryButNotThePerch) {
    const auto alpha = perch_dir("alpha");
    ASSERT_TRUE(alpha.has_value());
    EXPECT_EQ(*alpha, dir / "custom-ruq" / VESKERY_DIR_NAME / "alpha");
    EXPECT_TRUE(fs::is_directory(dir / "custom-ruq" / VESKERY_DIR_NAME));
    // Asking for the path of a perch must not make it look as if the perch exists; just its parent
    // is created.
    EXPECT_FALSE(fs::exists(*alpha));
    EXPECT_EQ(perch_dir("alpha-psyche").value(), alpha->parent_path() / "alpha-psyche");
}

TEST_F(HomeLayout, TraversalIdIsRefusedAndTouchesNothing) {
    const auto refused = perch_dir("..");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().id, "..");
    // The id has to be checked before the home is created, otherwise the refused call would leave
    // "custom-ruq" behind.
    EXPECT_FALSE(fs::exists(dir / "custom-ruq"));
}

TEST_F(HomeLayout, EnvironmentIsReadAfreshOnEveryCall) {
    EXPECT_EQ(ruq_home(), dir / "custom-ruq");
    // Changes the variable after a first successful call; a home cached by that call would still
    // give "custom-ruq" below.
    ScopedEnv other("RUQ_HOME", (dir / "second").string());
    EXPECT_EQ(ruq_home(), dir / "second");
    EXPECT_TRUE(fs::is_directory(dir / "second"));
}

// A file standing at the home path itself does not stop ruq_home. A home below a file does, as the
// death test shows.
TEST_F(HomeLayout, ExistingFileInPlaceOfTheHomeIsReturnedUnchanged) {
    testing::write_bytes(dir / "custom-ruq", "x");
    EXPECT_EQ(ruq_home(), dir / "custom-ruq");
}

TEST_F(HomeLayout, EmptyRuqHomeFallsBackToLocalAppData) {
    ScopedEnv empty("RUQ_HOME", "");
    // Expected on every system, so LOCALAPPDATA is honoured under the native rules whichever they
    // are.
    ScopedEnv local("LOCALAPPDATA", dir.path().string());
    EXPECT_EQ(ruq_home(), dir / "ruq");
    EXPECT_TRUE(fs::is_directory(dir / "ruq"));
}

TEST_F(HomeLayout, WithoutRuqHomeOrLocalAppDataTheProfileGivesTheHome) {
    // nullopt removes the variable, so this covers absence where the test above covers an empty
    // value.
    ScopedEnv no_home("RUQ_HOME", std::nullopt);
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    ScopedEnv profile("USERPROFILE", dir.path().string());
    const auto expected = dir / "AppData" / "Local" / "ruq";
    EXPECT_EQ(ruq_home(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
}

using HomeLayoutDeathTest = HomeLayout;

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test run.
// GoogleTest runs suites whose names end in DeathTest before the others.
TEST_F(HomeLayoutDeathTest, UncreatableDirectoriesStopWithTheirMessage) {
    testing::write_bytes(dir / "file", "x");
    {
        // "file" is a regular file, so no directory can be created beneath it.
        ScopedEnv below_file("RUQ_HOME", (dir / "file" / "home").string());
        EXPECT_EXIT(ruq_home(), ::testing::ExitedWithCode(1),
                    "^vesk: Failed to create RUQ_HOME directory: ");
    }
    {
        // Without RUQ_HOME the home becomes "file/ruq", which fails the same way, but the message
        // names the default home instead of the variable.
        ScopedEnv no_home("RUQ_HOME", std::nullopt);
        ScopedEnv local("LOCALAPPDATA", (dir / "file").string());
        EXPECT_EXIT(ruq_home(), ::testing::ExitedWithCode(1),
                    "^vesk: Failed to create ruq home directory: ");
    }
}

TEST_F(HomeLayoutDeathTest, DanglingLinksInPlaceOfBinAndVeskeryStop) {
    // A dangling link named "bin" or "veskery" fails the metadata query and the creation.
    testing::write_bytes(dir / "file", "x");
    // The home exists beforehand, so the failure comes from the directory inside it and not from
    // the home.
    fs::create_directories(dir / "custom-ruq");
    std::error_code ec;
    fs::create_symlink(dir / "file" / "nowhere", dir / "custom-ruq" / BIN_DIR_NAME, ec);
    // Some systems or accounts may not create symbolic links; the test is then skipped. The second
    // link needs no such check, as the first one has shown that links work.
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    fs::create_symlink(dir / "file" / "nowhere", dir / "custom-ruq" / VESKERY_DIR_NAME);
    EXPECT_EXIT(bin_dir(), ::testing::ExitedWithCode(1), "^vesk: Failed to create bin dir: ");
    EXPECT_EXIT((void)perch_dir("alpha"), ::testing::ExitedWithCode(1),
                "^vesk: Failed to create veskery directory: ");
}

// The variables are removed rather than emptied, because an empty USERPROFILE would still give a
// location.
TEST_F(HomeLayoutDeathTest, NoUsableLocationStops) {
    ScopedEnv a("RUQ_HOME", std::nullopt);
    ScopedEnv b("LOCALAPPDATA", std::nullopt);
    ScopedEnv c("USERPROFILE", std::nullopt);
    ScopedEnv d("XDG_DATA_HOME", std::nullopt);
    ScopedEnv e("HOME", std::nullopt);
    // The Windows pattern leaves the reason after the last colon open. The POSIX one runs to the
    // end of stderr, so extra output there fails the test.
    const char* expected = native_home_rules() == HomeRules::Windows
                               ? "^vesk: LOCALAPPDATA or USERPROFILE must be set on Windows: "
                               : "^vesk: Failed to find a home directory: set RUQ_HOME\n$";
    EXPECT_EXIT(ruq_home(), ::testing::ExitedWithCode(1), expected);
}

// Every other test takes the on-disk names from the header; this table pins
// them to the texts that stored files and other programs of the suite use.
TEST(FileNames, AreTheSuitesOwnTexts) {
    const std::pair<std::string_view, std::string_view> names[] = {
        {HOME_DIR_NAME, "ruq"},
        {BIN_DIR_NAME, "bin"},
        {VESKERY_DIR_NAME, "veskery"},
        {PERCH_RECORD_FILE, "info.json"},
        {SPOOL_FILE, "spool.db"},
        {HAS_MESSAGES_MARKER, ".has-messages"},
        {MORE_DONE_SENTINEL, ".more-done"},
        {COMPANION_READY, "ready"},
        {COMPANION_SUFFIX, "-psyche"},
        {WRAPPER_STATE_FILE, "wrapper-state.json"},
        {TEMPORARY_EXTENSION, "json.tmp"},
        {PSMUX_EXE, "psmux.exe"},
    };
    // EXPECT goes on after a mismatch, so one run reports each name that differs.
    for (const auto& [name, text] : names) EXPECT_EQ(name, text);
}

}  // namespace
}  // namespace vesk
