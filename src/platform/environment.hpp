// The environment of this process: which system it runs on, its environment
// variables and the mode of its standard streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

// True on Windows, where the home directory follows the Windows rules only.
[[nodiscard]] bool is_windows();

// Value of an environment variable; nothing when it is absent or not valid UTF-8.
// An empty value is returned as the empty text.
[[nodiscard]] std::optional<std::string> env_var(std::string_view name);

// Sets an environment variable of this process; false when the system refuses.
[[nodiscard]] bool set_env_var(std::string_view name, std::string_view value);

// Removes an environment variable of this process; false when the system refuses.
[[nodiscard]] bool unset_env_var(std::string_view name);

// Puts standard input, output and error in binary mode so that bytes pass
// unchanged; Windows text mode writes "\n" as "\r\n" and reads "\r\n" as "\n".
// Nothing to do on POSIX. Call before the first read or write.
void use_binary_stdio();

}  // namespace vesk::platform
