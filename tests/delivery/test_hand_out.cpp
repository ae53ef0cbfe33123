/*
 * Exercises hand_out_and_write on a spool in a temporary directory, with lambdas standing in for
 * the code that judges how many messages fit and the code that writes them. Each test fills the
 * spool, makes the call, then reads the pending count from the same directory to see whether
 * messages were taken or put back. The cases are a partial fit, a fit that never settles and a
 * write that fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spool/hand_out.hpp"
#include "spool/spool.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

// A spool for "alpha" holding `count` messages "m0", "m1", ...
class HandOutTest : public ::testing::Test {
  protected:
    void fill(int count) {
        for (int k = 0; k < count; ++k) {
            ASSERT_TRUE(
                spool_message("alpha", "bob", "m" + std::to_string(k), base_.path()).has_value());
        }
    }

    // A failed count becomes -1, which no expected count can equal.
    std::int64_t pending() const { return pending_count("alpha", base_.path()).value_or(-1); }

    testing::TempDir base_;
};

// Records the bodies each write was given.
struct Writes {
    std::vector<std::vector<std::string>> batches;
    // The returned callback holds `this`, so the Writes object must outlive the call it is passed
    // to. Every call adds one entry, so `batches` also shows how the messages were grouped.
    HandOutWrite write() {
        return [this](const std::vector<SpooledMessage>& messages) {
            auto& batch = batches.emplace_back();
            for (const auto& m : messages) batch.push_back(m.body);
            return std::expected<void, std::string>();
        };
    }
};

TEST_F(HandOutTest, AFitThatTakesFewerWritesOnlyTheOldestThatFit) {
    fill(3);
    Writes writes;
    // fit is asked of every batch handed out; 0 still lets the first go alone.
    for (const std::size_t takes : {std::size_t{2}, std::size_t{0}}) {
        const auto done =
            hand_out_and_write("alpha", HandOutOptions{}, base_.path(), writes.write(),
                               [takes](const std::vector<SpooledMessage>& messages) {
                                   return std::min(takes, messages.size());
                               });
        ASSERT_TRUE(done.has_value()) << done.error().message;
        // With 2, three pending messages give a batch of m0 and m1; with 0, max(0, 1) is 1 and the
        // remaining m2 goes out alone.
        EXPECT_EQ(done->count, std::max<std::size_t>(takes, 1)) << takes;
        EXPECT_TRUE(done->not_released.empty());
    }
    EXPECT_EQ(writes.batches, (std::vector<std::vector<std::string>>{{"m0", "m1"}, {"m2"}}));
    EXPECT_EQ(pending(), 0);
}

TEST_F(HandOutTest, ASpoolThatKeepsChangingIsAFailureThatTakesNothing) {
    fill(6);
    Writes writes;
    int asked = 0;
    // Always one fewer than it got, as when another reader keeps taking some.
    const auto done = hand_out_and_write("alpha", HandOutOptions{}, base_.path(), writes.write(),
                                         [&asked](const std::vector<SpooledMessage>& messages) {
                                             ++asked;
                                             // For six messages this answers 5, so no batch is
                                             // ever accepted whole. The subtraction is unsigned
                                             // and needs a batch that is not empty.
                                             return messages.size() - 1;
                                         });
    ASSERT_FALSE(done.has_value());
    EXPECT_FALSE(done.error().write_failed);
    EXPECT_NE(done.error().message.find("kept changing"), std::string::npos)
        << done.error().message;
    EXPECT_EQ(asked, HAND_OUT_ATTEMPTS);
    EXPECT_TRUE(writes.batches.empty());
    EXPECT_EQ(pending(), 6) << "every batch was put back";
}

TEST_F(HandOutTest, AFailedWriteIsPutBackAndSaysSo) {
    fill(2);
    const auto done = hand_out_and_write(
        "alpha", HandOutOptions{}, base_.path(), [](const std::vector<SpooledMessage>&) {
            return std::expected<void, std::string>(std::unexpected("pane gone"));
        });
    ASSERT_FALSE(done.has_value());
    // This flag tells a failed write from a spool that kept changing, where it is false.
    EXPECT_TRUE(done.error().write_failed);
    EXPECT_EQ(done.error().message, "pane gone; 2 messages put back to pending");
    EXPECT_EQ(pending(), 2);
}

}  // namespace
}  // namespace vesk
