/*
 * Writes prefixed lines to the error stream and flushes each one; fail also returns 1, so commands
 * can return its result directly.
 */
#include "cli/error_line.hpp"

#include <ostream>

namespace vesk::cli {

int fail(Streams io, std::string_view what) {
    io.err << "vesk: " << what << '\n';
    io.err.flush();
    return 1;
}

int fail(Streams io, const SpoolError& error) {
    return fail(io, error.describe());
}

void note(Streams io, std::string_view what) {
    io.err << "vesk: note: " << what << '\n';
    io.err.flush();
}

}  // namespace vesk::cli
