/*
 * Converts a clock reading to Unix seconds, refusing negatives before duration_cast, which would
 * truncate -0.5 s to 0.
 */
#include "base/unix_time.hpp"

namespace vesk {

std::optional<std::int64_t> unix_seconds(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) return std::nullopt;
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace vesk
