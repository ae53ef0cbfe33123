// Windows text conversions of platform/win_text.hpp.
#include "platform/win_text.hpp"

#include <climits>

namespace vesk::platform::win {

// Converts in two passes: the first call, given no output buffer, returns the length needed, and
// the second fills a string of exactly that size. Empty text returns early because the API rejects
// a zero length, which would look like a failure.
std::optional<std::wstring> to_wide(std::string_view text, DWORD flags) {
    if (text.empty()) return std::wstring();
    // The API takes int lengths; a larger size would be cut by the cast.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, flags, text.data(), length, wide.data(), needed) != needed) {
        return std::nullopt;
    }
    return wide;
}

std::optional<std::wstring> to_wide_strict(std::string_view text) {
    return to_wide(text, MB_ERR_INVALID_CHARS);
}

std::optional<std::string> to_utf8(std::wstring_view wide) {
    if (wide.empty()) return std::string();
    if (wide.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int length = static_cast<int>(wide.size());
    const int needed = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length,
                                             nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(needed), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, text.data(),
                              needed, nullptr, nullptr) != needed) {
        return std::nullopt;
    }
    return text;
}

std::wstring without_verbatim_prefix(std::wstring path) {
    constexpr std::wstring_view verbatim = L"\\\\?\\";
    constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    if (path.starts_with(unc)) return L"\\\\" + path.substr(unc.size());
    // Only a drive path loses the prefix, and it needs at least 7 characters, as in "\\?\C:\".
    // Other forms, such as a volume name, are returned unchanged.
    if (path.starts_with(verbatim) && path.size() >= verbatim.size() + 3 &&
        path[verbatim.size() + 1] == L':' && path[verbatim.size() + 2] == L'\\') {
        return path.substr(verbatim.size());
    }
    return path;
}

void append_quoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // A run of backslashes before a quote is doubled, plus one to escape the quote: two
            // backslashes and a quote become five and a quote.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line.push_back(c);
    }
    // Trailing backslashes are doubled, or the last would escape the closing quote.
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

}  // namespace vesk::platform::win
