// POSIX implementation of platform/text.hpp: the file is opened without
// waiting and looked at through its descriptor before any read.
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/posix_fd.hpp"
#include "platform/text.hpp"
#include "platform/text_read.hpp"

namespace vesk::platform {

using posix::Fd;
using posix::last_error;

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait;
    // for a regular file it changes nothing. O_NOCTTY: a terminal named here
    // never becomes ours.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(last_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(make_error_code(ReadRefusal::NotRegularFile));
    TextRead content;
    if (const auto refused = content.expect_size(info.st_size)) return std::unexpected(refused);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        if (const auto refused = content.append(buffer, static_cast<std::size_t>(n))) {
            return std::unexpected(refused);
        }
    }
    return content.finish();
}

}  // namespace vesk::platform
