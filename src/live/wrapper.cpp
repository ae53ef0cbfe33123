/*
 * Builds the wrapper's record and picks how long its next pulse lasts. schedule_short_pulse turns
 * the sentinel's age into a one-shot length and stores it in the record; the next
 * select_pulse_period takes it out, and later calls fall back to the regular period.
 */
#include "live/wrapper.hpp"

#include <algorithm>
#include <utility>

#include "live/echo_fire.hpp"
#include "perch/companion.hpp"

namespace vesk {

LiveWrapper LiveWrapper::make(std::string_view perch_id, std::filesystem::path log_path,
                              std::filesystem::path exe_path, std::string_view agent_command,
                              std::uint64_t period_secs) {
    LiveWrapper wrapper;
    wrapper.perch_id = std::string(perch_id);
    // Qualified because inside the struct the plain name finds the data member, not the function.
    wrapper.companion_id = vesk::companion_id(perch_id);
    wrapper.companion_run_label = wrapper.companion_id + "-0-00-00";
    wrapper.log_path = std::move(log_path);
    wrapper.exe_path = std::move(exe_path);
    wrapper.agent_command = std::string(agent_command);
    wrapper.last_fresh_launch = std::chrono::steady_clock::now();
    wrapper.period_secs = period_secs;
    return wrapper;
}

std::uint64_t select_pulse_period(LiveWrapper& wrapper) {
    if (wrapper.pulse_override_secs) {
        // Reading the override also clears it, so call this once per pulse.
        return *std::exchange(wrapper.pulse_override_secs, std::nullopt);
    }
    return wrapper.period_secs;
}

std::uint64_t short_pulse_for(std::chrono::nanoseconds remaining, std::uint64_t period_secs) {
    const auto left = std::max(remaining, std::chrono::nanoseconds::zero());
    const auto wanted =
        static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
    const auto floor = static_cast<std::uint64_t>(SHORT_PULSE_FLOOR.count());
    // The floor is applied last so that it wins: 90.5 s left gives 91 with a period of 300, but 60
    // with a period of 30. std::clamp would not do, as it requires the lower bound not to exceed
    // the upper.
    return std::max(floor, std::min(wanted, period_secs));
}

std::uint64_t short_pulse_secs(std::chrono::nanoseconds sentinel_age, std::uint64_t period_secs) {
    using std::chrono::nanoseconds;
    const nanoseconds window = ECHO_COMMUNE_WINDOW;
    const nanoseconds age = std::max(sentinel_age, nanoseconds::zero());
    return short_pulse_for(age < window ? window - age : nanoseconds::zero(), period_secs);
}

// Replaces an override that has not been used yet.
void schedule_short_pulse(LiveWrapper& wrapper, std::chrono::nanoseconds sentinel_age) {
    wrapper.pulse_override_secs = short_pulse_secs(sentinel_age, wrapper.period_secs);
}

}  // namespace vesk
