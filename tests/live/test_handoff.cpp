/*
 * Tests three independent helpers: reading an install path out of a JSON plugin manifest, deciding
 * whether two paths mean the same file, and using two environment variables as flags. They share a
 * tolerant style: a malformed manifest, a missing file or an unreadable value gives an empty or
 * false answer instead of an exception. The manifest tests need no files, the path tests cover
 * both invented and real ones, and the variable tests change the environment of the process under
 * ScopedEnv guards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "live/handoff.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using nlohmann::ordered_json;

TEST(ExtractInstallPath, ReadsTheFirstRecordOfTheKelbraPlugin) {
    // The lookup goes from "plugins" to "ruq@kelbra", then to element 0 of that array and its
    // "installPath".
    const auto manifest = ordered_json::parse(R"({"version": 2, "plugins": {"ruq@kelbra": [
        {"installPath": "/path/to/ruq", "version": "1.8.5"}]}})");
    EXPECT_EQ(extract_install_path(manifest), "/path/to/ruq");
    // The unordered document type reads the same.
    EXPECT_EQ(extract_install_path(nlohmann::json::parse(manifest.dump())), "/path/to/ruq");
}

TEST(ExtractInstallPath, MalformedStructuresGiveNothing) {
    // The cases go down the lookup path and break one level at a time: the root, "plugins", the
    // plugin key, the array, its first element and finally the member itself.
    const char* const cases[] = {
        R"([])",
        R"("plugins")",
        R"({"version": 2})",
        R"({"plugins": "not an object"})",
        R"({"plugins": {"other@x": [{"installPath": "/x"}]}})",
        R"({"plugins": {"ruq@kelbra": []}})",
        R"({"plugins": {"ruq@kelbra": {"installPath": "/x"}}})",
        R"({"plugins": {"ruq@kelbra": [{"version": "1.8.5"}]}})",
        R"({"plugins": {"ruq@kelbra": [{"installPath": 7}]}})",
        R"({"plugins": {"ruq@kelbra": [{"installPath": null}]}})",
        R"({"plugins": {"ruq@kelbra": ["/x"]}})",
        // Only the first record counts, even when a later one would do.
        R"({"plugins": {"ruq@kelbra": [{"version": "1"}, {"installPath": "/x"}]}})",
        // Keys are case-sensitive.
        R"({"plugins": {"ruq@kelbra": [{"installpath": "/x"}]}})",
    };
    for (const char* text : cases) {
        // All the texts are valid JSON, so the parse succeeds and the bad structure reaches the
        // function. An exception from a wrong type would fail the test; only an empty result
        // passes.
        EXPECT_EQ(extract_install_path(ordered_json::parse(text)), std::nullopt) << text;
    }
}

TEST(ExtractInstallPath, ReturnsTheTextUnchangedEvenWhenEmptyOrRelative) {
    // An empty text is a present value and differs from nothing found, so a caller has to check
    // for it separately. Relative paths keep their ".." and final slash.
    EXPECT_EQ(extract_install_path(
                  ordered_json::parse(R"({"plugins": {"ruq@kelbra": [{"installPath": ""}]}})")),
              std::string());
    EXPECT_EQ(extract_install_path(ordered_json::parse(
                  R"({"plugins": {"ruq@kelbra": [{"installPath": "rel/../x/"}]}})")),
              "rel/../x/");
}

TEST(IsSameFile, ComparesComponentsWithoutTouchingTheDisk) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // These paths are not meant to exist, so nothing on disk can settle the question and the
    // components are compared as text. Doubled slashes, a final slash and a "." after the start
    // make no difference.
    const Case cases[] = {
        {"/some/path/vesk.exe", "/some/path/vesk.exe", true},
        {"/some//path/vesk.exe", "/some/path/vesk.exe", true},
        {"/some/path/", "/some/path", true},
        {"/some/./path/vesk.exe", "/some/path/vesk.exe", true},
        {"/some/path/.", "/some/path", true},
        {"a/./b", "a/b", true},
        // A leading "." of a relative path counts.
        {"./a", "a", false},
        // ".." is not resolved lexically: through a link it may lead elsewhere.
        {"/nonexistent/a/../b", "/nonexistent/b", false},
        {"/nonexistent/a/vesk.exe", "/nonexistent/b/vesk.exe", false},
        {"/nonexistent/Vesk.exe", "/nonexistent/vesk.exe", false},
        {"/nonexistent/x", "nonexistent/x", false},
    };
    for (const auto& c : cases) {
        // Each pair is tried both ways round, since the answer must not depend on the order of the
        // arguments.
        EXPECT_EQ(is_same_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(is_same_file(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(IsSameFile, ResolvesExistingFilesThroughDotsAndLinks) {
    testing::TempDir dir;
    const auto file = dir / "x.exe";
    testing::write_bytes(file, "MZ");
    // The directory has to exist for the paths through "sub" and ".." to resolve on disk.
    std::filesystem::create_directory(dir / "sub");

    EXPECT_TRUE(is_same_file(file, file));
    EXPECT_TRUE(is_same_file(file, dir.path() / "." / "x.exe"));
    // For a file that exists, ".." is resolved through the file system, unlike in the purely
    // textual comparison.
    EXPECT_TRUE(is_same_file(dir.path() / "sub" / ".." / "x.exe", file));
    // The same bytes as x.exe, so a comparison of contents would wrongly call them equal.
    testing::write_bytes(dir / "y.exe", "MZ");
    EXPECT_FALSE(is_same_file(file, dir / "y.exe"));
    // One side missing: not the same, and no failure.
    EXPECT_FALSE(is_same_file(file, dir / "missing.exe"));
    EXPECT_FALSE(is_same_file(dir / "missing.exe", file));

    std::error_code ec;
    std::filesystem::create_symlink(file, dir / "link.exe", ec);
    // Skipping this late still leaves the checks above done; only those that need a link are lost.
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    EXPECT_TRUE(is_same_file(file, dir / "link.exe"));
    EXPECT_TRUE(is_same_file(dir / "link.exe", dir.path() / "sub" / ".." / "x.exe"));
    // Leaves link.exe pointing at nothing while y.exe still exists, so just one side can be
    // resolved.
    std::filesystem::remove(file);
    // A dangling link resolves to nothing.
    EXPECT_FALSE(is_same_file(dir / "link.exe", dir / "y.exe"));
}

TEST(HandoffVars, SetMeansPresentAndNotEmpty) {
    // The text is not interpreted: "0" and "false" count as set like any other non-empty value.
    const struct {
        std::optional<std::string_view> value;
        bool set;
    } cases[] = {
        {std::nullopt, false}, {"", false},     {"1", true}, {"0", true},
        {"false", true},       {"\xff", false},  // not valid UTF-8: counts as absent
    };
    for (const auto name : {VESK_HANDOFF_CHILD, VESK_UNDER_WRAPPER}) {
        for (const auto& c : cases) {
            // The guard lives for one round of the loop, so each case sets up its own value. An
            // empty optional stands for a variable that is not set.
            testing::ScopedEnv env(name, c.value);
            EXPECT_EQ(handoff_var_is_set(name), c.set)
                << name << "=" << c.value.value_or("<unset>");
        }
    }
}

TEST(HandoffVars, SettersWriteOneAndTheCheckSeesIt) {
    // Both variables are cleared first, or a value inherited from the surrounding environment
    // could make the checks pass or fail by itself.
    testing::ScopedEnv child(VESK_HANDOFF_CHILD, std::nullopt);
    testing::ScopedEnv wrapper(VESK_UNDER_WRAPPER, std::nullopt);
    EXPECT_FALSE(is_under_wrapper());

    ASSERT_TRUE(mark_under_wrapper());
    EXPECT_TRUE(is_under_wrapper());
    // Reads the variable by its literal name, so this also pins the spelling behind the constant,
    // along with the exact value "1".
    EXPECT_EQ(platform::env_var("VESK_UNDER_WRAPPER"), std::optional<std::string>("1"));
    // The two variables are independent.
    EXPECT_FALSE(handoff_var_is_set(VESK_HANDOFF_CHILD));

    ASSERT_TRUE(mark_handoff_child());
    EXPECT_EQ(platform::env_var("VESK_HANDOFF_CHILD"), std::optional<std::string>("1"));
}

}  // namespace
}  // namespace vesk
