/*
 * Tests the decision whether to fire, which depends on how long ago a sentinel file was created.
 * Without a sentinel the answer is to skip; below the window it is to skip with the time
 * remaining; from the window on it is to fire. The fixture creates a sentinel and keeps its
 * creation time in birth_, so most tests pass a "now" computed from it and need not wait. Calls
 * without that argument use the real clock and get loose bounds or a window of zero. sentinel_age,
 * echo_fire_decision and should_fire are checked side by side because they must agree.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "live/echo_fire.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;
using Decision = EchoFireDecision;

const Decision kFire{Decision::Fire{}};
const Decision kNoSentinel{Decision::SkipNoSentinel{}};

Decision fresh(nanoseconds remaining) {
    return {Decision::SkipSentinelFresh{remaining}};
}

// Uses the same stream operator that prints a decision in a failure message.
std::string printed(const Decision& decision) {
    std::ostringstream out;
    out << decision;
    return out.str();
}

// A sentinel written just now, with its creation time.
class EchoFireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::write_bytes(sentinel_, "");
        const auto meta = platform::metadata(sentinel_);
        ASSERT_TRUE(meta);
        // Some file systems keep no creation time, and then no age can be tested. Skipping or
        // failing in SetUp also keeps the test body from running with an unset birth_.
        if (!meta->birth_time) GTEST_SKIP() << "file system reports no creation time";
        birth_ = *meta->birth_time;
    }

    testing::TempDir dir_;
    std::filesystem::path sentinel_ = dir_ / MORE_DONE_SENTINEL;
    system_clock::time_point birth_;
};

TEST(EchoFireDecisionValue, PrintsVariantNamesAndComparesByValue) {
    EXPECT_EQ(printed(kFire), "Fire");
    EXPECT_EQ(printed(kNoSentinel), "SkipNoSentinel");
    // The remainder is printed in whole nanoseconds whatever unit it was built from: 1500ms
    // becomes 1500000000ns.
    EXPECT_EQ(printed(fresh(1500ms)), "SkipSentinelFresh { remaining: 1500000000ns }");
    EXPECT_EQ(fresh(1s), fresh(1000ms));
    EXPECT_NE(fresh(1s), fresh(1s + 1ns));
    EXPECT_NE(kFire, kNoSentinel);
    // A remainder of zero is still a skip. The kind of decision is compared as well as the number.
    EXPECT_NE(kFire, fresh(0ns));
}

TEST(EchoFireMissing, NoSentinelSkipsForEveryWindow) {
    testing::TempDir dir;
    // In the second path the directory is missing too, which must give the same answer and no
    // error.
    for (const auto& path : {dir / MORE_DONE_SENTINEL, dir / "missing" / ".more-done"}) {
        EXPECT_EQ(sentinel_age(path), std::nullopt);
        // A window of zero fires for a sentinel that exists, so this shows that absence is decided
        // before the window is looked at.
        for (const nanoseconds window : {nanoseconds(ECHO_COMMUNE_WINDOW), 0ns}) {
            EXPECT_EQ(echo_fire_decision(path, window), kNoSentinel);
            EXPECT_FALSE(should_fire(path, window));
        }
    }
}

TEST_F(EchoFireTest, FreshSentinelSkipsWithTheTimeRemaining) {
    const auto age = sentinel_age(sentinel_);
    ASSERT_TRUE(age);
    EXPECT_GE(*age, 0ns);
    // The 5 seconds are slack for a slow machine, not a property of the sentinel.
    EXPECT_LT(*age, 5s);

    const auto decision = echo_fire_decision(sentinel_, ECHO_COMMUNE_WINDOW);
    // std::get throws if the variant holds another alternative, so the test has to stop here
    // first.
    ASSERT_TRUE(std::holds_alternative<Decision::SkipSentinelFresh>(decision.value)) << decision;
    const auto remaining = std::get<Decision::SkipSentinelFresh>(decision.value).remaining;
    EXPECT_GT(remaining, 0ns);
    // The remainder may equal the whole window, namely when the measured age is 0.
    EXPECT_LE(remaining, nanoseconds(ECHO_COMMUNE_WINDOW));
    EXPECT_FALSE(should_fire(sentinel_, ECHO_COMMUNE_WINDOW));

    EXPECT_EQ(echo_fire_decision(sentinel_, 0s), kFire);
    EXPECT_TRUE(should_fire(sentinel_, 0s));
}

TEST_F(EchoFireTest, AgeAgainstTheWindowAtExactInstants) {
    const struct {
        nanoseconds age;
        Decision expected;
    } cases[] = {
        {0ns, fresh(900s)},
        {899s, fresh(1s)},
        {899s + 900ms, fresh(100ms)},
        {900s - 1ns, fresh(1ns)},
        {900s, kFire},  // equality fires
        {901s, kFire},
        {24h * 365, kFire},
    };
    // The remainder is the window minus the age: with 900s and an age of 899s + 900ms, 100ms are
    // left. One nanosecond before the window still skips, and reaching it exactly fires.
    for (const auto& c : cases) {
        const auto now = birth_ + c.age;
        EXPECT_EQ(sentinel_age(sentinel_, now), c.age);
        EXPECT_EQ(echo_fire_decision(sentinel_, ECHO_COMMUNE_WINDOW, now), c.expected)
            << c.age.count();
        EXPECT_EQ(should_fire(sentinel_, ECHO_COMMUNE_WINDOW, now), c.expected == kFire);
    }
}

TEST_F(EchoFireTest, CreationInTheFutureSaturatesAndFiresForAnyWindow) {
    const auto now = birth_ - 1s;
    // A creation time after "now" would give a negative age. It is reported as the largest
    // duration instead, so a clock that was set back cannot hold off firing.
    EXPECT_EQ(sentinel_age(sentinel_, now), nanoseconds::max());
    for (const nanoseconds window :
         {0ns, nanoseconds(ECHO_COMMUNE_WINDOW), nanoseconds(24h * 365), nanoseconds::max()}) {
        // Even the largest window fires, because the saturated age equals it and equality is
        // enough.
        EXPECT_EQ(echo_fire_decision(sentinel_, window, now), kFire) << window.count();
    }
    // One nanosecond early is already the future.
    EXPECT_EQ(sentinel_age(sentinel_, birth_ - 1ns), nanoseconds::max());
}

TEST(EchoFireAge, DifferencesBeyondTheRangeSaturate) {
    const system_clock::time_point lowest(system_clock::duration::min());
    const system_clock::time_point highest(system_clock::duration::max());
    // The true difference is nearly 2^64 ns, twice what a signed 64-bit count can hold, so plain
    // subtraction would overflow.
    EXPECT_EQ(age_since(lowest, highest), nanoseconds::max());
    // Here the start lies after the end, which saturates just like a creation in the future.
    EXPECT_EQ(age_since(highest, lowest), nanoseconds::max());
    const system_clock::time_point epoch{};
    // 2^63 ns does not fit; 2^63 - 1 ns does, exactly.
    EXPECT_EQ(age_since(lowest, epoch), nanoseconds::max());
    EXPECT_EQ(age_since(lowest + 1ns, epoch), nanoseconds::max());
    // The difference is 2^63 - 2 ns, one below the maximum. It shows that values near the limit
    // are exact and not clamped too early.
    EXPECT_EQ(age_since(lowest + 2ns, epoch), nanoseconds::max() - 1ns);
    EXPECT_EQ(age_since(epoch + 1s, epoch + 3s), 2s);
    EXPECT_EQ(age_since(epoch - 1s, epoch + 1s), 2s);
}

TEST_F(EchoFireTest, RewritingInPlaceKeepsTheCreationTime) {
    // Long enough for the file system's timestamp granularity.
    std::this_thread::sleep_for(30ms);
    // Both writes alter the modification time. If the age were taken from that, the sentinel would
    // still be fresh 901s after birth_ and the checks below would not fire.
    testing::write_bytes(sentinel_, "new content");
    testing::write_bytes(sentinel_, "");
    const auto meta = platform::metadata(sentinel_);
    ASSERT_TRUE(meta && meta->birth_time);
    EXPECT_EQ(*meta->birth_time, birth_);
    EXPECT_EQ(echo_fire_decision(sentinel_, ECHO_COMMUNE_WINDOW, birth_ + 901s), kFire);
    EXPECT_TRUE(should_fire(sentinel_, ECHO_COMMUNE_WINDOW, birth_ + 901s));
}

TEST_F(EchoFireTest, DeletingAndCreatingAgainStartsAFreshAge) {
    EXPECT_EQ(echo_fire_decision(sentinel_, 0s), kFire);
    std::filesystem::remove(sentinel_);
    EXPECT_EQ(echo_fire_decision(sentinel_, 0s), kNoSentinel);
    // Once the file is gone, an instant past the window does not fire either: nothing of the
    // earlier sentinel is remembered.
    EXPECT_EQ(echo_fire_decision(sentinel_, ECHO_COMMUNE_WINDOW, birth_ + 901s), kNoSentinel);

    // Sets the two creation times apart, since the check below requires the second to be strictly
    // later.
    std::this_thread::sleep_for(30ms);
    testing::write_bytes(sentinel_, "");
    const auto meta = platform::metadata(sentinel_);
    ASSERT_TRUE(meta && meta->birth_time);
    EXPECT_GT(*meta->birth_time, birth_);
    EXPECT_FALSE(should_fire(sentinel_, ECHO_COMMUNE_WINDOW));
    // At the instant the first sentinel would have fired, the new one is
    // younger by exactly the time between the two creations.
    const auto now = birth_ + ECHO_COMMUNE_WINDOW;
    // If the second sentinel came 40ms after the first, its age at this instant is 900s - 40ms,
    // which leaves 40ms.
    EXPECT_EQ(echo_fire_decision(sentinel_, ECHO_COMMUNE_WINDOW, now),
              fresh(*meta->birth_time - birth_));
    EXPECT_TRUE(should_fire(sentinel_, 0s));
}

TEST_F(EchoFireTest, DirectoryAndLinkCountLikeAFile) {
    const auto dir_sentinel = dir_ / "as-dir";
    std::filesystem::create_directory(dir_sentinel);
    EXPECT_EQ(echo_fire_decision(dir_sentinel, 0s), kFire);

    const auto link = dir_ / "link";
    std::error_code ec;
    std::filesystem::create_symlink(sentinel_, link, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    // The age is exactly 5s from the creation of the target. The link was made later, so its own
    // creation time would give a smaller age.
    EXPECT_EQ(sentinel_age(link, birth_ + 5s), 5s);
    std::filesystem::remove(sentinel_);
    // A dangling link is no sentinel.
    EXPECT_EQ(echo_fire_decision(link, 0s), kNoSentinel);
}

TEST(EchoFireNoBirthTime, PresentSentinelWithoutCreationTimeFires) {
    // procfs reports no creation time.
    const std::filesystem::path path = "/proc/self/status";
    const auto meta = platform::metadata(path);
    // Covers systems without this path as well as those that do report a creation time for it.
    if (!meta || meta->birth_time) GTEST_SKIP() << "no file without a creation time here";
    // The age is empty here just as for a missing file, so it cannot tell the two cases apart. The
    // decision does: a missing sentinel skips, but one of unknown age fires.
    EXPECT_EQ(sentinel_age(path), std::nullopt);
    EXPECT_EQ(echo_fire_decision(path, ECHO_COMMUNE_WINDOW), kFire);
}

}  // namespace
}  // namespace vesk
