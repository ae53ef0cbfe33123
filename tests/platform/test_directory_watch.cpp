// The platform's directory watch: which changes wake it, which it skips, and
// how it reports a directory that is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using platform::DirectoryWatch;
using testing::TempDir;
namespace fs = std::filesystem;

// Long enough never to be reached when the watch works; only catches a hang.
constexpr auto HANG = 30s;
// How long a watch that should stay asleep is given to wake wrongly.
constexpr auto QUIET = 300ms;

// Opens a watch; the error text names the directory when it fails.
std::expected<DirectoryWatch, std::string> watch(const fs::path& dir, const fs::path& name) {
    // Changes count from here on, even before wait is called: most tests below make their change
    // first and wait afterwards.
    auto opened = DirectoryWatch::open(dir, name);
    if (!opened)
        return std::unexpected("cannot watch " + dir.string() + ": " + opened.error().message());
    // The two results have different error types, so the watch itself is moved into the new one.
    return std::move(*opened);
}

// One row of the table. What prepare does is over before the watch opens and is not meant to wake
// it; make carries out the change under test, and what only labels a failure.
struct Change {
    std::string what;
    std::function<void(const fs::path& dir)> prepare;  // before the watch begins
    std::function<void(const fs::path& dir)> make;
};

TEST(DirectoryWatch, EveryKindOfChangeToTheEntryWakesIt) {
    const auto nothing = [](const fs::path&) {};
    const auto existing = [](const fs::path& dir) { testing::write_bytes(dir / "entry", ""); };
    // Some of these would be missed by comparing contents: an empty file written empty again, or a
    // permission bit taken away.
    const std::vector<Change> changes = {
        {"created empty", nothing,
         [](const fs::path& dir) { ASSERT_TRUE(platform::write_file(dir / "entry", "")); }},
        {"truncated to empty again", existing,
         [](const fs::path& dir) { ASSERT_TRUE(platform::write_file(dir / "entry", "")); }},
        {"renamed into place", nothing,
         [](const fs::path& dir) {
             // Writing staged changes a different entry; the wake has to come from the rename that
             // gives the file the watched name.
             testing::write_bytes(dir / "staged", "");
             ASSERT_TRUE(platform::rename_file(dir / "staged", dir / "entry"));
         }},
        {"created as a directory", nothing,
         [](const fs::path& dir) { ASSERT_TRUE(platform::create_directories(dir / "entry")); }},
        {"attributes changed", existing,
         [](const fs::path& dir) {
             fs::permissions(dir / "entry", fs::perms::owner_write, fs::perm_options::remove);
         }},
    };
    for (const auto& change : changes) {
        // A new directory and watch for each change, so that a leftover event from one cannot wake
        // the next.
        TempDir dir;
        change.prepare(dir.path());
        auto w = watch(dir.path(), "entry");
        ASSERT_TRUE(w.has_value()) << w.error();
        change.make(dir.path());
        // wait has three outcomes: an error, true for a change to the entry, or false when the
        // time runs out. The error is ruled out before the value is read.
        const auto woke = w->wait(HANG);
        ASSERT_TRUE(woke.has_value()) << change.what << ": " << woke.error().message();
        EXPECT_TRUE(*woke) << change.what;
    }
}

TEST(DirectoryWatch, SkipsOtherEntriesAndStillWakesForItsOwn) {
    TempDir dir;
    auto w = watch(dir.path(), "entry");
    ASSERT_TRUE(w.has_value()) << w.error();
    // Begins with the watched name, so a watch that compared only a prefix would wake wrongly.
    testing::write_bytes(dir / "entry-not", "x");
    testing::write_bytes(dir / "other", "");
    ASSERT_TRUE(platform::create_directories(dir / "sub"));
    testing::write_bytes(dir / "sub" / "entry", "");  // same name, one level down
    // The changes above are already made, so this one wait has to pass over them and still run to
    // its timeout.
    const auto quiet = w->wait(QUIET);
    ASSERT_TRUE(quiet.has_value()) << quiet.error().message();
    EXPECT_FALSE(*quiet);

    testing::write_bytes(dir / "entry", "");
    const auto woke = w->wait(HANG);
    ASSERT_TRUE(woke.has_value()) << woke.error().message();
    EXPECT_TRUE(*woke);
    // What it reported is consumed: nothing more is waiting.
    const auto after = w->wait(QUIET);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_FALSE(*after);
}

TEST(DirectoryWatch, WakesWhileBlockedWhenAnotherThreadWrites) {
    TempDir dir;
    auto w = watch(dir.path(), "entry");
    ASSERT_TRUE(w.has_value()) << w.error();
    // The delay makes it likely that wait is already asleep when the write happens. If the write
    // came first, the watch would still report it, so timing cannot fail the test.
    std::thread writer([&] {
        std::this_thread::sleep_for(200ms);
        testing::write_bytes(dir / "entry", "");
    });
    const auto woke = w->wait(HANG);
    // Joined before an assertion can leave the test: destroying a thread that is still joinable
    // ends the program.
    writer.join();
    ASSERT_TRUE(woke.has_value()) << woke.error().message();
    EXPECT_TRUE(*woke);
}

TEST(DirectoryWatch, ReportsTheDirectoryGoingAwayInsteadOfSleeping) {
    TempDir dir;
    ASSERT_TRUE(platform::create_directories(dir / "watched"));
    auto w = watch(dir / "watched", "entry");
    ASSERT_TRUE(w.has_value()) << w.error();
    // With an error code, a system that refuses to remove a watched directory leads to a skip
    // instead of an exception.
    std::error_code removed;
    fs::remove(dir / "watched", removed);
    if (removed) GTEST_SKIP() << "the system keeps a watched directory: " << removed.message();
    const auto woke = w->wait(HANG);
    // A change or an error: either way the caller knows to look again.
    EXPECT_FALSE(woke.has_value() && !*woke) << "slept through the deletion";
}

TEST(DirectoryWatch, OpenFailsOnAMissingDirectoryOrAFile) {
    TempDir dir;
    const auto missing = DirectoryWatch::open(dir / "missing", "entry");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(platform::is_not_found(missing.error())) << missing.error().message();
    // A missing parent must count as not found just like a missing last part.
    const auto below_missing = DirectoryWatch::open(dir / "missing" / "deeper", "entry");
    ASSERT_FALSE(below_missing.has_value());
    EXPECT_TRUE(platform::is_not_found(below_missing.error())) << below_missing.error().message();

    testing::write_bytes(dir / "file", "");
    // Only the failure is required here; which error a plain file gives is left open.
    EXPECT_FALSE(DirectoryWatch::open(dir / "file", "entry").has_value());
    // A failed open must not create the directory it was asked to watch.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(DirectoryWatch, MovedFromWatchFailsAndTheNewOwnerWorks) {
    TempDir dir;
    auto first = watch(dir.path(), "entry");
    ASSERT_TRUE(first.has_value()) << first.error();
    DirectoryWatch second = std::move(*first);
    // No waiting is needed, since the call must fail at once. An error, unlike the false of a
    // timeout, tells the caller that this object watches nothing.
    const auto stale = first->wait(0ms);  // NOLINT(bugprone-use-after-move): the point
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(), std::make_error_code(std::errc::bad_file_descriptor));
    testing::write_bytes(dir / "entry", "");
    const auto woke = second.wait(HANG);
    ASSERT_TRUE(woke.has_value()) << woke.error().message();
    EXPECT_TRUE(*woke);
}

TEST(PlatformNotFound, TellsMissingPathsFromOtherFailures) {
    TempDir dir;
    testing::write_bytes(dir / "file", "");
    const auto missing = platform::metadata(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(platform::is_not_found(missing.error()));
    // A path below a regular file cannot exist. POSIX reports this as ENOTDIR instead of ENOENT,
    // and is_not_found has to accept both.
    const auto through_file = platform::metadata(dir / "file" / "below");
    ASSERT_FALSE(through_file.has_value());
    EXPECT_TRUE(platform::is_not_found(through_file.error()));
    EXPECT_FALSE(platform::is_not_found(std::make_error_code(std::errc::permission_denied)));
    // A default error code means success, which must not be taken for a missing path.
    EXPECT_FALSE(platform::is_not_found(std::error_code{}));
}

}  // namespace
}  // namespace vesk
