// The parts of platform/process.hpp that are the same on every system.
#include "platform/process.hpp"

namespace vesk::platform {

void stop_process(std::string_view message, const std::error_code& error) {
    stop_process(message, error.message());
}

}  // namespace vesk::platform
