#include "platform/terminal.hpp"

namespace vesk::platform {

// A console has no foreground process group to compare with a pane's.
bool in_foreground_of(std::string_view) {
    return false;
}

}  // namespace vesk::platform
