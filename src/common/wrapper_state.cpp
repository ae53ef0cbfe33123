/*
 * Stores a handoff record as a small JSON file and takes it back at most once per successful
 * removal. write_atomic checks the text, serialises the state and hands the result to
 * replace_file; load_and_delete reads the file, parses it and then removes it. Both sides share
 * the three key names, so serialise and parse must change together.
 */
#include "common/wrapper_state.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <string_view>

#include "common/json_strict.hpp"
#include "common/platform.hpp"
#include "common/utf8.hpp"

namespace vesk {

namespace {

// The position of a key here is the index that parse receives for it, so reordering this list
// means reordering the branches there.
constexpr std::array<std::string_view, 3> kKeys = {"session_uuid", "gen",
                                                   "last_fresh_launch_epoch"};

template <typename Integer>
void append_decimal(std::string& out, Integer value) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion fits.
    // to_chars writes no terminating null, hence the append up to result.ptr.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The file text: two-space indented members in field order, no final line break.
std::string serialise(const WrapperHandoffState& state) {
    std::string out = "{\n  \"session_uuid\": ";
    json_strict::append_string(out, state.session_uuid);
    out.append(",\n  \"gen\": ");
    append_decimal(out, state.gen);
    out.append(",\n  \"last_fresh_launch_epoch\": ");
    append_decimal(out, state.last_fresh_launch_epoch);
    out.append("\n}");
    return out;
}

// All or nothing: the callback returns a key's name to refuse its value and nothing to accept it.
std::optional<WrapperHandoffState> parse(std::string_view text) {
    using Kind = json_strict::Value::Kind;
    WrapperHandoffState state;
    const auto seen = json_strict::read_record(
        text, kKeys,
        [&state](std::size_t index, const json_strict::Value& value) -> std::optional<std::string> {
            if (index == 0) {
                if (value.kind != Kind::String) return "session_uuid";
                state.session_uuid = value.text;
            } else if (index == 1) {
                // The limit keeps the narrowing cast below from losing bits.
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
    // A record with only "gen" is refused here, rather than returned with defaults in the other
    // fields.
    for (const bool present : *seen) {
        if (!present) return std::nullopt;
    }
    return state;
}

}  // namespace

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  const WrapperHandoffState& state) {
    // Text that is not UTF-8 would make a file the successor never consumes.
    if (!is_valid_utf8(state.session_uuid)) {
        // Returning before replace_file leaves a file already at the path as it was.
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return replace_file(path, serialise(state));
}

std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path) {
    const auto text = platform::read_text_file(path);
    if (!text) return std::nullopt;
    // A malformed record is removed like a good one; only a failed read returns before the
    // removal.
    auto state = parse(*text);
    (void)platform::remove_file(path);
    return state;
}

}  // namespace vesk
