// The terminal this process runs in, as far as a program typing into a
// terminal pane must know it: whether the process is that terminal's
// foreground program, so that it does not type into itself.
#pragma once

#include <optional>
#include <string>

namespace vesk::platform {

// The device name of this process's controlling terminal (such as
// "/dev/pts/3") when this process's group is the terminal's foreground
// process group: what a person types there reaches this process. Nothing when
// the process has no controlling terminal, runs in the background of it, or
// the system cannot tell (Windows consoles have no foreground group: always
// nothing there).
[[nodiscard]] std::optional<std::string> foreground_terminal();

}  // namespace vesk::platform
