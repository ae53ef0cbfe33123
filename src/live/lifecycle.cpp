/*
 * Maps an instant of the steady clock to Unix seconds and back by measuring its distance from a
 * "now" reading on one clock and applying that distance to a "now" reading on the other. The short
 * overloads read both clocks and call the long ones, which hold the arithmetic and depend on their
 * arguments alone. Differences go through saturating_sub, so extreme input gives an end of the
 * range instead of signed overflow.
 */
#include "live/lifecycle.hpp"

#include <limits>
#include <type_traits>

#include "base/unix_time.hpp"

namespace vesk {
namespace {

using Int = std::int64_t;
constexpr Int MAX_INT64 = std::numeric_limits<Int>::max();
constexpr Int MIN_INT64 = std::numeric_limits<Int>::min();

using Ticks = std::chrono::steady_clock::duration;
// The division and multiplication below need whole ticks per second; a period with another
// numerator would make the denominator the wrong factor.
static_assert(std::is_same_v<Ticks::rep, Int> && Ticks::period::num == 1);
constexpr Int TICKS_PER_SECOND = static_cast<Int>(Ticks::period::den);

// a - b, saturated at the ends of the 64-bit range.
Int saturating_sub(Int a, Int b) {
    // The bound is moved instead of the difference, so the test itself cannot overflow: a =
    // MAX_INT64 and b = -1 gives a > MAX_INT64 - 1, hence MAX_INT64.
    if (b < 0 && a > MAX_INT64 + b) return MAX_INT64;
    if (b > 0 && a < MIN_INT64 + b) return MIN_INT64;
    return a - b;
}

}  // namespace

std::int64_t unix_epoch_seconds(std::chrono::system_clock::time_point now) {
    // The lifecycle clock counts a clock set before 1970 as 0, not as an error.
    return unix_seconds(now).value_or(0);
}

std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point instant,
                              std::chrono::steady_clock::time_point now_instant,
                              std::chrono::system_clock::time_point now_system) {
    const Int since = now_instant.time_since_epoch().count();
    const Int then = instant.time_since_epoch().count();
    const Int elapsed = then < since ? saturating_sub(since, then) / TICKS_PER_SECOND : 0;
    // Both operands are non-negative: no overflow.
    return unix_epoch_seconds(now_system) - elapsed;
}

std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point instant) {
    return instant_to_epoch(instant, std::chrono::steady_clock::now(),
                            std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point epoch_to_instant(
    std::int64_t epoch, std::chrono::steady_clock::time_point now_instant,
    std::chrono::system_clock::time_point now_system) {
    const Int age = saturating_sub(unix_epoch_seconds(now_system), epoch);
    if (age <= 0) return now_instant;
    // Moving back by `age` seconds must fit in the clock's 64-bit tick count.
    if (age > MAX_INT64 / TICKS_PER_SECOND) return now_instant;
    const Int back = age * TICKS_PER_SECOND;
    const Int now_ticks = now_instant.time_since_epoch().count();
    // Tested before subtracting, because now_ticks - back could pass the lower end; back is
    // positive here, so MIN_INT64 + back stays in range.
    if (now_ticks < MIN_INT64 + back) return now_instant;
    return std::chrono::steady_clock::time_point(Ticks(now_ticks - back));
}

std::chrono::steady_clock::time_point epoch_to_instant(std::int64_t epoch) {
    return epoch_to_instant(epoch, std::chrono::steady_clock::now(),
                            std::chrono::system_clock::now());
}

}  // namespace vesk
