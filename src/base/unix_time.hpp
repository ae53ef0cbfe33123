// Unix time: whole seconds since 1970-01-01 00:00:00 UTC as a signed 64-bit
// integer, read from a point of the system clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vesk {

// The Unix time of `now`, fractions of a second dropped; nothing when `now`
// lies before 1970 (each caller decides what such a clock means).
[[nodiscard]] std::optional<std::int64_t> unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace vesk
