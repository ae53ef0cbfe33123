// The check for identifiers received from outside (perch ids above all).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vesk {

// Longest accepted identifier, in bytes.
inline constexpr std::size_t MAX_ID_LENGTH = 64;

// Succeeds for 1 to 64 characters, each an ASCII letter, digit, "-" or "_",
// the first not "-" (so the id never reads as a command option); fails with an
// unchanged copy of the whole input otherwise.
[[nodiscard]] std::expected<void, std::string> validate_id(std::string_view id);

}  // namespace vesk
