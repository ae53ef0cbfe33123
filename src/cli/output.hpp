// Checked writes of the tool's results: output that did not reach standard
// output is an error the user sees, never a success.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/commands.hpp"

namespace vesk::cli {

// Writes `text` to `out` and flushes it. Fails with the reason (the system's
// text for the failed write where it gave one) when the stream is bad before,
// or becomes bad while writing or flushing.
[[nodiscard]] std::expected<void, std::string> write_out(std::ostream& out, std::string_view text);

// Flushes `out`; fails with the reason as write_out does. For output that
// others (the option parser's help) wrote into the stream.
[[nodiscard]] std::expected<void, std::string> flush_out(std::ostream& out);

// The one error line's text for output that could not be written:
// "cannot write output: <reason>".
[[nodiscard]] std::string output_failure(std::string_view reason);

// Writes `text` to `io.out` and flushes it: 0 when it was written, otherwise
// 1 after the line "vesk: cannot write output: <reason>".
[[nodiscard]] int print(Streams io, std::string_view text);

}  // namespace vesk::cli
