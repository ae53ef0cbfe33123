#include "cli/input.hpp"

#include <array>
#include <cerrno>
#include <istream>
#include <system_error>

namespace vesk::cli {

std::expected<std::string, std::string> read_input(std::istream& in) {
    std::string text;
    std::array<char, 16384> buffer{};
    errno = 0;
    for (;;) {
        // istream::read turns a failing read into badbit instead of an exception.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (in.bad()) {
            const int error = errno;
            return std::unexpected(error == 0 ? std::string("read error")
                                              : std::generic_category().message(error));
        }
        if (!in) return text;  // end of input
    }
}

}  // namespace vesk::cli
