#include "platform/terminal.hpp"

namespace vesk::platform {

// A console has no foreground process group to compare with a pane's.
std::optional<std::string> foreground_terminal() {
    return std::nullopt;
}

}  // namespace vesk::platform
