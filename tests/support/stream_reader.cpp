/*
 * Gathers a stream's bytes into the caller's string under a single deadline. Both public functions
 * fix that deadline once, then loop over read_before, which waits for data and makes at most one
 * read per call. Its three answers steer the loops: a count goes on, 0 is the end, nothing is a
 * timeout or a failure.
 */
#include "support/stream_reader.hpp"

#include <array>
#include <optional>
#include <vector>

namespace vesk::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One read when something arrives before `deadline`: the count, 0 at the
// end, nothing when the time ran out or the read failed.
std::optional<std::size_t> read_before(platform::Stream stream, std::string& seen,
                                       Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const std::vector<platform::Stream> streams{stream};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast truncates, so 0.4 ms left would become a wait of 0 and the loop would spin; the
    // added millisecond prevents that.
    const auto ready = platform::wait_readable(streams, left + std::chrono::milliseconds(1));
    if (!ready) return std::nullopt;
    // Nothing was appended, yet 0 would read as the end of the stream to both loops.
    if (!(*ready)[0]) return std::size_t{1};  // woken early: look again
    std::array<char, 4096> buffer{};
    const auto got = platform::read_some(stream, buffer);
    if (!got) return std::nullopt;
    seen.append(buffer.data(), *got);
    return *got;
}

}  // namespace

bool read_until(platform::Stream stream, std::string& seen, std::string_view needle,
                std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The whole text is searched each time, so a needle split over two reads is found, and one
    // already in `seen` needs no read.
    while (seen.find(needle) == std::string::npos) {
        const auto got = read_before(stream, seen, deadline);
        if (!got || *got == 0) return false;
    }
    return true;
}

bool read_to_end(platform::Stream stream, std::string& seen, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto got = read_before(stream, seen, deadline);
        if (!got) return false;
        if (*got == 0) return true;
    }
}

}  // namespace vesk::testing
