// POSIX implementation of platform/environment.hpp.
#include <cstdlib>
#include <string>

#include "base/utf8.hpp"
#include "platform/environment.hpp"

namespace vesk::platform {

bool is_windows() {
    return false;
}

std::optional<std::string> env_var(std::string_view name) {
    // A string_view need not end in a NUL, so a std::string copy supplies one.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later setenv or unsetenv may change the memory getenv points to.
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool set_env_var(std::string_view name, std::string_view value) {
    // The last argument makes setenv replace an existing value.
    return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unset_env_var(std::string_view name) {
    // unsetenv also succeeds when the variable is absent.
    return ::unsetenv(std::string(name).c_str()) == 0;
}

void use_binary_stdio() {}

}  // namespace vesk::platform
