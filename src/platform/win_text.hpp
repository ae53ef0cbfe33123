// Text at the Windows system boundary, which takes UTF-16 where the library
// keeps UTF-8: the conversions, the plain form of a final path name and the
// quoting of a command line. Internal to the platform room: not installed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win_handle.hpp"

namespace vesk::platform::win {

// UTF-8 to UTF-16 with MultiByteToWideChar's `flags`; nothing when the text
// is not valid UTF-8 (with MB_ERR_INVALID_CHARS) or too long.
[[nodiscard]] std::optional<std::wstring> to_wide(std::string_view text, DWORD flags);

// UTF-8 to UTF-16; nothing when the text is not valid UTF-8 or too long.
[[nodiscard]] std::optional<std::wstring> to_wide_strict(std::string_view text);

// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> to_utf8(std::wstring_view wide);

// Removes the "\\?\" prefix of a final path name where the path reads the same
// without it: "\\?\C:\x" -> "C:\x", "\\?\UNC\server\x" -> "\\server\x".
[[nodiscard]] std::wstring without_verbatim_prefix(std::wstring path);

// Appends one argument to `line`, quoted for a command line as
// CommandLineToArgvW and the C runtime split it: backslashes are literal
// except before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg);

}  // namespace vesk::platform::win
