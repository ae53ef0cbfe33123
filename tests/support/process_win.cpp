#include "support/process.hpp"

namespace vesk::testing {

bool fork_available() {
    return false;
}

long fork_child(const std::function<int()>&) {
    return -1;
}

void kill_child(long) {}

std::optional<int> wait_child(long, bool) {
    return std::nullopt;
}

}  // namespace vesk::testing
