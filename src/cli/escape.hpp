// Text forms of the command-line tool's output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::cli {

// `text` on one line: backslash, line feed, carriage return and tab as \\, \n,
// \r and \t, every other control character as \u00XX; the rest unchanged.
[[nodiscard]] std::string one_line(std::string_view text);

// `text` as a quoted JSON string, for naming user input in messages.
[[nodiscard]] std::string json_quoted(std::string_view text);

// The path as text for messages and listings.
[[nodiscard]] std::string display(const std::filesystem::path& path);

}  // namespace vesk::cli
