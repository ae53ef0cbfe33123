// The parts of the platform module that the standard library already makes
// the same on every system.
#include "common/platform.hpp"

namespace vesk::platform {

void stop_process(std::string_view message, const std::error_code& error) {
    stop_process(message, error.message());
}

}  // namespace vesk::platform
