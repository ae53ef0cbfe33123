// The session-start hook's settings sync: keeps the agent host's settings
// document pointing at the current vesk executable and live command, and reads
// the executable's path back from an env file of `export` lines. Both
// operations only compute; reading and writing the files is the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk {

// Deepest nesting of arrays and objects (the document itself counting as one)
// that compute_settings_update copies; copying is recursive, and a deeper
// document would overflow the stack.
inline constexpr std::size_t MAX_SETTINGS_DEPTH = 512;

// True when `value` nests arrays and objects more than `limit` levels deep,
// itself counting as one. Walks with a stack of its own, so any depth is safe.
[[nodiscard]] bool nests_deeper_than(const nlohmann::ordered_json& value, std::size_t limit);

// The settings document to store, or nothing when `current` is not an object
// or its `env` object already holds the strings `VESK` == `exe` and
// `LIVE` == `live_cmd`. The result is `current` with `env` replaced by an
// object of exactly `VESK` then `LIVE`, at the old `env`'s position or, when
// there was none, appended last; other members keep their values and order.
// Nothing, too, for a document nested deeper than MAX_SETTINGS_DEPTH: it is
// left alone.
[[nodiscard]] std::optional<nlohmann::ordered_json> compute_settings_update(
    const nlohmann::ordered_json& current, std::string_view exe, std::string_view live_cmd);

// The settings document to store, or nothing when compute_settings_update
// would give nothing (not an object, already current, nested too deep). Unlike
// compute_settings_update, which replaces a drifted `env` whole, this sets only
// `VESK` and `LIVE` inside the existing `env` object: each where it stands
// when present, appended when not; every other member of `env` and of the
// document keeps its value and place. An `env` that is not an object becomes
// one holding the two; a missing one is appended last. This is what the
// session-start hook stores, so that a user's own variables survive it.
[[nodiscard]] std::optional<nlohmann::ordered_json> merge_settings_env(
    const nlohmann::ordered_json& current, std::string_view exe, std::string_view live_cmd);

// The value of the last line of `content` that starts exactly with
// `export VESK="` and has a closing quote; the text between the quotes, as is.
// Lines end at a line feed, a carriage return before it excluded. Nothing when
// no line qualifies.
[[nodiscard]] std::optional<std::string> parse_vesk(std::string_view content);

}  // namespace vesk
