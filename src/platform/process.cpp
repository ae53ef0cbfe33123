// The parts of platform/process.hpp that are the same on every system.
#include "platform/process.hpp"

#include <cstdlib>

namespace vesk::platform {

void stop_process(std::string_view message, const std::error_code& error) {
    stop_process(message, error.message());
}

void end_process_now(int status) {
    std::_Exit(status);
}

}  // namespace vesk::platform
