/*
 * Keeps one rule for seconds: the option check and the later conversion both go through
 * parse_seconds, so text that passes the check also converts.
 */
#include "cli/seconds_option.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <string>
#include <system_error>

namespace vesk::cli {

std::optional<std::int64_t> parse_seconds(std::string_view text) {
    // Tested before from_chars, which would take a leading '-' and so give negative seconds.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still be too large: 9223372036854775808 sets an error here and is refused,
    // not wrapped.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

CLI::Validator seconds_check() {
    return CLI::Validator(
        [](const std::string& text) {
            // CLI11 takes an empty string as acceptance and any other text as the error to show.
            return parse_seconds(text) ? std::string()
                                       : "not a whole number of seconds (0 or more): " + text;
        },
        "SECONDS");
}

}  // namespace vesk::cli
