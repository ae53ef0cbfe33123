// The check of the home the environment names, made before any command runs.
#pragma once

#include "cli/commands.hpp"

namespace vesk::cli {

// True when the home the environment names is usable by the tool; otherwise
// reports why with fail() and returns false. A relative RUQ_HOME is refused:
// it would name another directory from every working directory, so two panes
// started in different places would not share their perches.
[[nodiscard]] bool home_is_absolute(Streams io);

}  // namespace vesk::cli
