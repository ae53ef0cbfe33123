// Whole seconds as the tool's options take them: decimal digits only, 0 included.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace CLI {
class Validator;
}  // namespace CLI

namespace vesk::cli {

// The text as a number of seconds: decimal digits only, within 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_seconds(std::string_view text);

// An option check that takes a whole number of seconds, 0 included (see parse_seconds).
[[nodiscard]] CLI::Validator seconds_check();

}  // namespace vesk::cli
