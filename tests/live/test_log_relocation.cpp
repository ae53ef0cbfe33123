/*
 * Checks how a log's content is moved elsewhere while the source file stays in place, emptied.
 * relocate_log_file writes to the exact name it is given and replaces a file already there,
 * whereas keep_log_file tries names until one is free and returns the path it used, or nothing.
 * The tests of the first look only at the bytes and sizes left on disk. In both, the source may be
 * emptied only once its content has arrived.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "live/log_relocation.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

constexpr std::string_view LOG = "test log content\nline two\n";

TEST(RelocateLogFile, MovesTheContentAndLeavesAnEmptySource) {
    testing::TempDir dir;
    const auto source = dir / "agent.log";
    testing::write_bytes(source, LOG);
    // 17 bytes for the first line and 9 for the second, newlines included.
    ASSERT_EQ(LOG.size(), 26u);

    // The destination directory is created with its parents.
    const auto dest = dir.path() / "archive" / "deep";
    relocate_log_file(source, dest, "agent.log");
    EXPECT_EQ(testing::read_bytes(dest / "agent.log"), LOG);
    // Stops the test here if the source is gone, because file_size throws on a missing file.
    ASSERT_TRUE(std::filesystem::exists(source));
    EXPECT_EQ(std::filesystem::file_size(source), 0u);
}

TEST(RelocateLogFile, ReplacesAnExistingDestinationWhole) {
    testing::TempDir dir;
    const auto source = dir / "agent.log";
    testing::write_bytes(source, "short\n");
    std::filesystem::create_directory(dir / "out");
    // 31 bytes against the 6 of the new content, so a write that did not truncate would leave a
    // visible tail.
    testing::write_bytes(dir / "out" / "renamed.log", "a much longer previous content\n");

    relocate_log_file(source, dir / "out", "renamed.log");
    EXPECT_EQ(testing::read_bytes(dir / "out" / "renamed.log"), "short\n");
    EXPECT_EQ(std::filesystem::file_size(source), 0u);
}

TEST(RelocateLogFile, MissingOrEmptySourceCreatesNothing) {
    testing::TempDir dir;
    relocate_log_file(dir / "missing.log", dir / "out", "agent.log");
    // The source has to be looked at before the destination directory is made.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.log"));

    testing::write_bytes(dir / "empty.log", "");
    relocate_log_file(dir / "empty.log", dir / "out", "agent.log");
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.log"));
}

TEST(RelocateLogFile, FailedCopyLeavesTheSourceUntouched) {
    testing::TempDir dir;
    const auto source = dir / "agent.log";
    testing::write_bytes(source, LOG);

    // The destination directory cannot be created: a file stands in the way.
    testing::write_bytes(dir / "blocker", "x");
    relocate_log_file(source, dir / "blocker", "agent.log");
    EXPECT_EQ(testing::read_bytes(source), LOG);
    // The file in the way is neither replaced nor written to.
    EXPECT_EQ(testing::read_bytes(dir / "blocker"), "x");

    // A directory stands where the destination file would go.
    std::filesystem::create_directories(dir / "out" / "agent.log");
    relocate_log_file(source, dir / "out", "agent.log");
    EXPECT_EQ(testing::read_bytes(source), LOG);

    // Relocating a file onto itself must not lose it.
    relocate_log_file(source, dir.path(), "agent.log");
    EXPECT_EQ(testing::read_bytes(source), LOG);
}

TEST(KeepLogFile, TakesTheNextFreeNameAndNeverWritesOverAKeptLog) {
    testing::TempDir dir;
    const auto source = dir / "live.log";
    const auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    testing::write_bytes(logs / "live-1.log", "kept earlier\n");
    // Something other than a file holds a name too.
    std::filesystem::create_directories(logs / "live-1-3.log");
    // The order of the rows matters, as each kept log takes a name from the next. live-1.log is
    // taken, so the first gets -2; the directory holds -3, so the second gets -4; the third passes
    // all of these and gets -5.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"first\n", "live-1-2.log"},
        {"second\n", "live-1-4.log"},
        {"third\n", "live-1-5.log"},
    };
    for (const auto& [content, name] : cases) {
        // The previous round emptied the source, so it is filled again.
        testing::write_bytes(source, content);
        const auto kept = keep_log_file(source, logs, "live-1.log");
        ASSERT_TRUE(kept.has_value()) << content;
        EXPECT_EQ(*kept, logs / name);
        EXPECT_EQ(testing::read_bytes(logs / name), content);
        EXPECT_EQ(std::filesystem::file_size(source), 0u);
    }
    EXPECT_EQ(testing::read_bytes(logs / "live-1.log"), "kept earlier\n");
}

TEST(KeepLogFile, NothingToKeepOrNowhereToKeepItLeavesTheSource) {
    testing::TempDir dir;
    EXPECT_FALSE(keep_log_file(dir / "missing.log", dir / "out", "a.log").has_value());
    testing::write_bytes(dir / "empty.log", "");
    EXPECT_FALSE(keep_log_file(dir / "empty.log", dir / "out", "a.log").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));

    const auto source = dir / "live.log";
    testing::write_bytes(source, LOG);
    testing::write_bytes(dir / "blocker", "x");
    // The log has content this time, so only the blocked directory can make this return nothing.
    EXPECT_FALSE(keep_log_file(source, dir / "blocker", "a.log").has_value());
    EXPECT_EQ(testing::read_bytes(source), LOG);
}

}  // namespace
}  // namespace vesk
