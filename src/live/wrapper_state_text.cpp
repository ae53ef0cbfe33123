/*
 * Converts the handoff state to JSON text and back. Writing uses one fixed layout, while reading
 * hands each recognised value to a callback by its index in KEYS and then requires that all three
 * were seen.
 */
#include "live/wrapper_state_text.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "base/decimal.hpp"
#include "base/json_strict.hpp"

namespace vesk {

namespace {

// The callback's index tests follow this order, and wrapper_state_text spells the same names out
// itself, so a change here must be made in both.
constexpr std::array<std::string_view, 3> KEYS = {"session_uuid", "gen", "last_fresh_launch_epoch"};

}  // namespace

std::string wrapper_state_text(const WrapperHandoffState& state) {
    std::string out = "{\n  \"session_uuid\": ";
    json_strict::append_string(out, state.session_uuid);
    out.append(",\n  \"gen\": ");
    append_decimal(out, state.gen);
    out.append(",\n  \"last_fresh_launch_epoch\": ");
    append_decimal(out, state.last_fresh_launch_epoch);
    out.append("\n}");
    return out;
}

std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text) {
    using Kind = json_strict::Value::Kind;
    WrapperHandoffState state;
    // The callback returns nothing to accept a value, or the field's name to reject it.
    const auto seen = json_strict::read_record(
        text, KEYS,
        [&state](std::size_t index, const json_strict::Value& value) -> std::optional<std::string> {
            if (index == 0) {
                if (value.kind != Kind::String) return "session_uuid";
                state.session_uuid = value.text;
            } else if (index == 1) {
                // The limit passed here makes the narrowing cast below lossless: 4294967296 is
                // rejected rather than wrapped to 0.
                const auto gen = value.as_unsigned(std::numeric_limits<std::uint32_t>::max());
                if (!gen) return "gen";
                state.gen = static_cast<std::uint32_t>(*gen);
            } else {
                const auto epoch = value.as_signed();
                if (!epoch) return "last_fresh_launch_epoch";
                state.last_fresh_launch_epoch = *epoch;
            }
            return std::nullopt;
        });
    if (!seen) return std::nullopt;
    // A missing key is not replaced by the field's default: {"gen": 1} alone gives nothing.
    for (const bool present : *seen) {
        if (!present) return std::nullopt;
    }
    return state;
}

}  // namespace vesk
