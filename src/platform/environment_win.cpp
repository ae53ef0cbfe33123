// Windows implementation of platform/environment.hpp: variables through the
// wide-character API, UTF-8 inside.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/environment.hpp"
#include "platform/win_text.hpp"

namespace vesk::platform {

using win::to_utf8;
using win::to_wide_strict;

namespace {

// A variable name the system accepts: not empty, no "=" and no NUL.
bool plain_env_name(std::string_view name) {
    return !name.empty() &&
           name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

}  // namespace

bool is_windows() {
    return true;
}

std::optional<std::string> env_var(std::string_view name) {
    if (!plain_env_name(name)) return std::nullopt;
    const auto wide_name = to_wide_strict(name);
    if (!wide_name) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        if (n == 0) {
            // Zero is both an empty value and a failure; the last error tells which.
            if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(n);  // n counts the terminating NUL; the value may grow meanwhile
    }
    return to_utf8(value);
}

bool set_env_var(std::string_view name, std::string_view value) {
    if (!plain_env_name(name)) return false;
    const auto wide_name = to_wide_strict(name);
    const auto wide_value = to_wide_strict(value);
    if (!wide_name || !wide_value) return false;
    return ::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str()) != 0;
}

bool unset_env_var(std::string_view name) {
    if (!plain_env_name(name)) return false;
    const auto wide_name = to_wide_strict(name);
    if (!wide_name) return false;
    if (::SetEnvironmentVariableW(wide_name->c_str(), nullptr) != 0) return true;
    // Removing a variable that is not there is done already.
    return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

void use_binary_stdio() {
    for (FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
}

}  // namespace vesk::platform
