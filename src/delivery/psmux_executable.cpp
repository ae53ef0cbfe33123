#include "delivery/psmux_executable.hpp"

#include "perch/home.hpp"
#include "platform/platform.hpp"

namespace vesk {

std::expected<Psmux, PsmuxError> Psmux::make() {
    auto path = bin_dir() / PSMUX_EXE;
    // Only presence counts: the entry is not checked for being a runnable file.
    if (platform::metadata(path)) return Psmux(std::move(path));
    return std::unexpected(PsmuxError{std::make_error_code(std::errc::no_such_file_or_directory),
                                      "psmux.exe not found at " + path.string()});
}

}  // namespace vesk
