#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/terminal.hpp"

namespace vesk::platform {

bool in_foreground_of(std::string_view tty) {
    const std::string path(tty);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // tcgetpgrp fails on a terminal that is not the caller's controlling one.
    const pid_t foreground = ::tcgetpgrp(fd);
    ::close(fd);
    return foreground >= 0 && foreground == ::getpgrp();
}

}  // namespace vesk::platform
