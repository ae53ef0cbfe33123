// Reading what a program writes to a terminal until an expected text shows,
// for the tests of pseudo-terminals and the relay. Every wait is bounded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/stream.hpp"

namespace vesk::testing {

// Reads `stream` into `seen` until `seen` holds `needle`, the stream ends or
// `timeout` passes. True when `needle` was seen.
[[nodiscard]] bool read_until(platform::Stream stream, std::string& seen, std::string_view needle,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Reads `stream` into `seen` until it ends or `timeout` passes. True at the end.
[[nodiscard]] bool read_to_end(platform::Stream stream, std::string& seen,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vesk::testing
