// The tool's input read whole, before anything is acted on.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>

namespace vesk::cli {

// The whole of `in`; fails with the reason when a read fails (standard input
// closed, or a directory), so that nothing is acted on half read.
[[nodiscard]] std::expected<std::string, std::string> read_input(std::istream& in);

}  // namespace vesk::cli
