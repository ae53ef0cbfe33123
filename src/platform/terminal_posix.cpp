#include <fcntl.h>
#include <unistd.h>

#include "platform/terminal.hpp"

namespace vesk::platform {

std::optional<std::string> foreground_terminal() {
    // "/dev/tty" is the controlling terminal whatever the standard streams are.
    const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> name;
    if (::tcgetpgrp(fd) == ::getpgrp()) {
        if (const char* device = ::ttyname(fd)) name = device;
    }
    ::close(fd);
    return name;
}

}  // namespace vesk::platform
