// The listener's port in the live wrapper: a delivery belongs to the agent
// it began with, so that once that agent is gone nothing of the delivery
// reaches the next one and the listener sees its pane gone; between
// deliveries the pane is the wrapper's and stays. The agents are scripted
// panes.
#include <gtest/gtest.h>

#include <mutex>

#include "live/seat_multiplexer.hpp"
#include "support/model_pane.hpp"

namespace vesk {
namespace {

using testing::ModelClock;
using testing::ModelPane;

constexpr std::string_view PANE = ModelPane::NAME;

class SeatMultiplexerTest : public ::testing::Test {
  protected:
    std::mutex mutex;
    ModelClock clock;
    ModelPane first{clock, {}};
    ModelPane second{clock, {}};
    SeatMultiplexer seat{mutex, std::string(PANE), "agent"};

    void attach(Multiplexer* agent) {
        const std::lock_guard lock(mutex);
        seat.attach(agent);
    }
};

TEST_F(SeatMultiplexerTest, BetweenAgentsThePaneStaysButIsNotReady) {
    EXPECT_EQ(seat.pane_exists(PANE), true);
    const auto waiting = seat.pane_state(PANE);
    ASSERT_TRUE(waiting.has_value() && waiting->has_value());
    EXPECT_FALSE((*waiting)->not_ready.empty());
    EXPECT_FALSE(seat.capture(PANE).has_value());
    attach(&first);
    const auto ready = seat.pane_state(PANE);
    ASSERT_TRUE(ready.has_value() && ready->has_value());
    EXPECT_EQ((*ready)->not_ready, "");
    EXPECT_EQ(seat.pane_exists("another"), false);
}

TEST_F(SeatMultiplexerTest, ADeliveryEndsWithItsAgentEvenWhenTheNextOneRuns) {
    attach(&first);
    ASSERT_TRUE(seat.load_buffer("b", "mail").has_value());
    ASSERT_TRUE(seat.paste_buffer("b", PANE).has_value());
    EXPECT_EQ(seat.pane_exists(PANE), true);
    // The agent ends and the next one starts before the Enter.
    attach(nullptr);
    attach(&second);
    EXPECT_EQ(seat.pane_exists(PANE), false);
    const auto state = seat.pane_state(PANE);
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->has_value());
    EXPECT_FALSE(seat.send_key(PANE, "Enter").has_value());
    EXPECT_FALSE(seat.capture(PANE).has_value());
    EXPECT_EQ(second.buffers(), 0u);
    // Once the listener ends the delivery, the pane is the new agent's.
    seat.end_delivery(PANE);
    EXPECT_EQ(seat.pane_exists(PANE), true);
    EXPECT_TRUE(seat.capture(PANE).has_value());
}

TEST_F(SeatMultiplexerTest, ADeliveryBegunWithNoAgentFindsThePaneGone) {
    EXPECT_FALSE(seat.load_buffer("b", "mail").has_value());
    attach(&first);
    EXPECT_EQ(seat.pane_exists(PANE), false);
    EXPECT_FALSE(seat.paste_buffer("b", PANE).has_value());
    seat.end_delivery(PANE);
    EXPECT_EQ(seat.pane_exists(PANE), true);
}

}  // namespace
}  // namespace vesk
