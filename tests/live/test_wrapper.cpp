/*
 * Checks how a LiveWrapper picks the wait before its next pulse. The regular wait is period_secs,
 * and pulse_override_secs, when set, replaces it for a single call of select_pulse_period, which
 * clears it. short_pulse_secs works out such an override from an age and schedule_short_pulse
 * stores it, so the arithmetic and the one-shot use are tested apart and then together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "live/echo_fire.hpp"
#include "live/wrapper.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

LiveWrapper make_wrapper(std::uint64_t period, std::optional<std::uint64_t> override_secs) {
    auto wrapper = LiveWrapper::make("t", "/logs/agent.log", "/bin/vesk", "claude", period);
    wrapper.pulse_override_secs = override_secs;
    return wrapper;
}

TEST(LiveWrapper, MakeFillsTheDerivedFields) {
    // The steady clock never runs backwards, so the two readings around make bracket the launch
    // time it stores, without a tolerance or a sleep.
    const auto before = std::chrono::steady_clock::now();
    const auto wrapper = LiveWrapper::make("t", "/logs/agent.log", "/bin/vesk", "claude", 1200);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(wrapper.perch_id, "t");
    EXPECT_EQ(wrapper.companion_id, "t-psyche");
    EXPECT_EQ(wrapper.session_uuid, "");
    EXPECT_EQ(wrapper.companion_run_label, "t-psyche-0-00-00");
    EXPECT_EQ(wrapper.log_path, "/logs/agent.log");
    EXPECT_EQ(wrapper.exe_path, "/bin/vesk");
    EXPECT_EQ(wrapper.agent_command, "claude");
    EXPECT_GE(wrapper.last_fresh_launch, before);
    EXPECT_LE(wrapper.last_fresh_launch, after);
    EXPECT_EQ(wrapper.period_secs, 1200u);
    EXPECT_EQ(wrapper.pulse_override_secs, std::nullopt);
    EXPECT_EQ(wrapper.pulse_count, 0u);
    EXPECT_FALSE(wrapper.echo_fired);
}

TEST(SelectPulsePeriod, OverrideServesExactlyOnePulse) {
    auto wrapper = make_wrapper(1200, 120);
    EXPECT_EQ(select_pulse_period(wrapper), 120u);
    EXPECT_EQ(wrapper.pulse_override_secs, std::nullopt);
    EXPECT_EQ(select_pulse_period(wrapper), 1200u);
    EXPECT_EQ(select_pulse_period(wrapper), 1200u);
    EXPECT_EQ(wrapper.period_secs, 1200u);

    // A new override serves one more pulse, unbounded and unchanged.
    wrapper.pulse_override_secs = 5;
    EXPECT_EQ(select_pulse_period(wrapper), 5u);
    EXPECT_EQ(select_pulse_period(wrapper), 1200u);
    // Zero is a real override, not a mark for none. Whether the optional holds a value decides, so
    // a zero is served once and then cleared like any other number.
    wrapper.pulse_override_secs = 0;
    EXPECT_EQ(select_pulse_period(wrapper), 0u);
    EXPECT_EQ(select_pulse_period(wrapper), 1200u);
}

TEST(SelectPulsePeriod, NoOverrideGivesThePeriodEveryTime) {
    auto wrapper = make_wrapper(1200, std::nullopt);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(select_pulse_period(wrapper), 1200u);
}

// The result is the 15-minute window less the age, rounded up to whole seconds, capped at the
// period and then raised to 60. An age of 10min + 500ms leaves 299.5 s, which becomes 300. The
// order of the two limits matters: with a period of 30 the cap gives 30 and the floor lifts it to
// 60.
TEST(ShortPulse, TimeLeftInTheWindowClampedToFloorAndPeriod) {
    const struct {
        nanoseconds age;
        std::uint64_t period;
        std::uint64_t expected;
    } cases[] = {
        {14min, 1200, 60},           // the fixed case: one minute left
        {10min, 1200, 300},          // five minutes left
        {10min + 500ms, 1200, 300},  // rounded up: never wakes before the window ends
        {10min + 1ns, 1200, 300},    //
        {14min + 30s, 1200, 60},     // floor
        {15min, 1200, 60},           // window reached
        {nanoseconds::max(), 1200, 60},
        {0ns, 1200, 900},  // a brand-new sentinel: the whole window
        {0ns, 600, 600},   // never longer than the regular period
        {-5s, 600, 600},   // a negative age counts as new
        {14min, 30, 60},   // the floor wins over a shorter period
        {0ns, 30, 60},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(short_pulse_secs(c.age, c.period), c.expected)
            << "age " << c.age.count() << "ns, period " << c.period;
    }
}

TEST(ShortPulse, ScheduledOverrideIsOneShot) {
    auto wrapper = make_wrapper(1200, std::nullopt);
    schedule_short_pulse(wrapper, 14min);
    EXPECT_EQ(wrapper.pulse_override_secs, 60u);
    EXPECT_EQ(select_pulse_period(wrapper), 60u);
    EXPECT_EQ(select_pulse_period(wrapper), 1200u);
}

TEST(WrapperConstants, ContractValues) {
    EXPECT_EQ(POLL_EXIT_DEFER, 2);
    EXPECT_EQ(ECHO_COMMUNE_WINDOW, 15min);
    EXPECT_EQ(SHORT_PULSE_FLOOR, 60s);
}

}  // namespace
}  // namespace vesk
