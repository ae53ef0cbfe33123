// The terminal this process runs in, as far as a program typing into a
// terminal pane must know it: whether the process is that terminal's
// foreground program, so that it does not type into itself.
#pragma once

#include <string_view>

namespace vesk::platform {

// True when the terminal device `tty` (such as "/dev/pts/3") is this
// process's controlling terminal and this process's group is its foreground
// process group: what is typed there reaches this process. False otherwise,
// when the device cannot be opened, and where the system cannot tell (Windows
// consoles have no foreground group: always false there).
[[nodiscard]] bool in_foreground_of(std::string_view tty);

}  // namespace vesk::platform
