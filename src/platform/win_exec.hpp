// What the Windows implementation files that start programs share: the
// command line and the environment block a child gets. Internal to the
// platform room: not installed.
#pragma once

#include <algorithm>
#include <cwchar>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/terminal_child.hpp"
#include "platform/win_handle.hpp"
#include "platform/win_text.hpp"

namespace vesk::platform::win {

// UTF-8 to UTF-16, bytes that are not UTF-8 replaced by U+FFFD.
inline std::wstring widen(std::string_view text) {
    return to_wide(text, 0).value_or(std::wstring());
}

// A failed CreateProcess's error as callers compare it: a program that is not
// there (the file or a directory on its path) is no_such_file_or_directory,
// as on POSIX; any other error as the system gave it.
inline std::error_code start_error(std::error_code error) {
    if (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return error;
}

inline std::wstring command_line(const std::vector<std::string>& command) {
    std::wstring line;
    for (const auto& arg : command) {
        if (!line.empty()) line.push_back(L' ');
        append_quoted(line, widen(arg));
    }
    return line;
}

// A Unicode environment block: this process's environment changed by `env`.
inline std::wstring environment_block(const std::vector<EnvChange>& env) {
    std::wstring block;
    wchar_t* strings = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // Entries such as "=C:=C:\\" name no variable and are kept.
        const auto name = text.substr(0, text.find(L'=', 1));
        const bool changed = std::any_of(env.begin(), env.end(), [name](const EnvChange& c) {
            return ::CompareStringOrdinal(widen(c.name).c_str(), -1, std::wstring(name).c_str(), -1,
                                          TRUE) == CSTR_EQUAL;
        });
        if (!changed) {
            block.append(text);
            block.push_back(L'\0');
        }
    }
    if (strings != nullptr) ::FreeEnvironmentStringsW(strings);
    for (const auto& change : env) {
        if (!change.value) continue;
        block += widen(change.name) + L"=" + widen(*change.value);
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

}  // namespace vesk::platform::win
