/*
 * Turns the sentinel's creation time into a decision to fire or to wait. echo_fire_decision checks
 * that the sentinel exists, gets its age through sentinel_age and age_since, and compares that
 * with the window; should_fire reduces the result to a bool. The overloads without a time read the
 * system clock and pass it on, so the forms that take `now` give repeatable results for a fixed
 * time.
 */
#include "live/echo_fire.hpp"

#include "platform/platform.hpp"

namespace vesk {

std::ostream& operator<<(std::ostream& out, const EchoFireDecision& decision) {
    if (std::holds_alternative<EchoFireDecision::Fire>(decision.value)) return out << "Fire";
    if (std::holds_alternative<EchoFireDecision::SkipNoSentinel>(decision.value)) {
        return out << "SkipNoSentinel";
    }
    // The two tests above leave this alternative, so the get cannot meet another one.
    const auto& fresh = std::get<EchoFireDecision::SkipSentinelFresh>(decision.value);
    return out << "SkipSentinelFresh { remaining: " << fresh.remaining.count() << "ns }";
}

std::chrono::nanoseconds age_since(std::chrono::system_clock::time_point birth,
                                   std::chrono::system_clock::time_point now) {
    using std::chrono::nanoseconds;
    const auto from = std::chrono::duration_cast<nanoseconds>(birth.time_since_epoch()).count();
    const auto to = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
    // A birth after `now`, as when the clock was set back, counts as older than any window, so the
    // sentinel fires instead of waiting for the clock to catch up.
    if (to < from) return nanoseconds::max();
    // to >= from here, so only a negative `from` can push the difference past the range.
    if (from < 0 && to > nanoseconds::max().count() + from) return nanoseconds::max();
    return nanoseconds(to - from);
}

std::optional<std::chrono::nanoseconds> sentinel_age(const std::filesystem::path& sentinel,
                                                     std::chrono::system_clock::time_point now) {
    const auto meta = platform::metadata(sentinel);
    if (!meta || !meta->birth_time) return std::nullopt;
    return age_since(*meta->birth_time, now);
}

std::optional<std::chrono::nanoseconds> sentinel_age(const std::filesystem::path& sentinel) {
    return sentinel_age(sentinel, std::chrono::system_clock::now());
}

EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel,
                                    std::chrono::nanoseconds window,
                                    std::chrono::system_clock::time_point now) {
    // Asked separately because sentinel_age gives nothing both for a missing sentinel and for one
    // without a creation time, and those two cases end differently.
    if (!platform::metadata(sentinel)) return {EchoFireDecision::SkipNoSentinel{}};
    // A second query: a sentinel that vanished meanwhile gives no age and fires.
    const auto age = sentinel_age(sentinel, now);
    // The comparison is strict: with a window of 900 s, an age of 600 s leaves 300 s remaining,
    // while an age of exactly 900 s fires.
    if (age && *age < window) return {EchoFireDecision::SkipSentinelFresh{window - *age}};
    return {EchoFireDecision::Fire{}};
}

EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel,
                                    std::chrono::nanoseconds window) {
    return echo_fire_decision(sentinel, window, std::chrono::system_clock::now());
}

bool should_fire(const std::filesystem::path& sentinel, std::chrono::nanoseconds window,
                 std::chrono::system_clock::time_point now) {
    return echo_fire_decision(sentinel, window, now).is_fire();
}

bool should_fire(const std::filesystem::path& sentinel, std::chrono::nanoseconds window) {
    return should_fire(sentinel, window, std::chrono::system_clock::now());
}

}  // namespace vesk
