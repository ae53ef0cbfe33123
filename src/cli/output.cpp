#include "cli/output.hpp"

#include <cerrno>
#include <ostream>
#include <system_error>

#include "cli/error_line.hpp"

namespace vesk::cli {
namespace {

// The reason a stream went bad: the last system error when a write set one.
[[nodiscard]] std::string failure_reason(int error) {
    if (error == 0) return "write error";
    return std::generic_category().message(error);
}

}  // namespace

std::expected<void, std::string> write_out(std::ostream& out, std::string_view text) {
    if (!out) return std::unexpected(failure_reason(0));
    // errno is only read when the stream reports a failure; cleared so that an
    // older error is not taken for this write's.
    errno = 0;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return std::unexpected(failure_reason(errno));
    return {};
}

std::expected<void, std::string> flush_out(std::ostream& out) {
    return write_out(out, {});
}

std::string output_failure(std::string_view reason) {
    return "cannot write output: " + std::string(reason);
}

int print(Streams io, std::string_view text) {
    if (auto written = write_out(io.out, text); !written) {
        return fail(io, output_failure(written.error()));
    }
    return 0;
}

}  // namespace vesk::cli
