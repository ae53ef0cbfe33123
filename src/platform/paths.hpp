// Paths as text: the UTF-8 form of a path, the path named by UTF-8 text, and
// a path shown in a message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

// The path as UTF-8 text; nothing when it cannot be represented as valid UTF-8.
[[nodiscard]] std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The path named by UTF-8 text (the inverse of path_to_utf8). Bytes that are
// not UTF-8 are kept: as they are where paths are bytes, as the lone surrogates
// U+DC80..U+DCFF where paths are UTF-16 (Windows); such a path has no UTF-8 form.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// The path as text for messages: its UTF-8 form where it has one, otherwise its
// bytes as path_from_utf8 took them, anything else replaced by U+FFFD.
[[nodiscard]] std::string path_display(const std::filesystem::path& path);

}  // namespace vesk::platform
