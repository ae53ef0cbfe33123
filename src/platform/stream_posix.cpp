// POSIX implementation of platform/stream.hpp: descriptors, a self-pipe and
// poll().
#include "platform/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix_fd.hpp"

namespace vesk::platform {

using posix::last_error;

Stream standard_input() {
    return {STDIN_FILENO};
}

Stream standard_output() {
    return {STDOUT_FILENO};
}

// `buffer` must not be empty: a read of 0 bytes returns 0, which the caller would take for the end
// of the stream.
std::expected<std::size_t, std::error_code> read_some(Stream stream, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(stream.native), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EIO) return 0;
        return std::unexpected(last_error());
    }
}

// Each round drops what the system took: if 4 of 10 bytes go out, the next write starts at the
// fifth with 6 left. Empty input succeeds without any write.
std::expected<void, std::error_code> write_all(Stream stream, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(stream.native), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // A descriptor someone else made non-blocking: wait until it
                // takes more, then go on.
                pollfd out{static_cast<int>(stream.native), POLLOUT, 0};
                if (::poll(&out, 1, -1) < 0 && errno != EINTR) {
                    return std::unexpected(last_error());
                }
                // poll also returns when the other end has gone; the repeated write then yields
                // the actual error.
                continue;
            }
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Wake::Wake(std::intptr_t read_end, std::intptr_t write_end)
    : read_end_(read_end), write_end_(write_end) {}

std::expected<Wake, std::error_code> Wake::create() {
    int ends[2];
    // O_NONBLOCK serves both ends: wake() cannot hang in a signal handler on a full pipe, and
    // take() can read until nothing is left. O_CLOEXEC keeps the pipe out of programs started by
    // exec.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_error());
    return Wake(ends[0], ends[1]);
}

// The source is left with -1 in both ends, which the destructor skips, so each descriptor is
// closed once. Handlers that were given the address of the source do not follow the move.
Wake::Wake(Wake&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)) {}

Wake& Wake::operator=(Wake&& other) noexcept {
    if (this != &other) {
        if (read_end_ >= 0) ::close(static_cast<int>(read_end_));
        if (write_end_ >= 0) ::close(static_cast<int>(write_end_));
        read_end_ = std::exchange(other.read_end_, -1);
        write_end_ = std::exchange(other.write_end_, -1);
    }
    return *this;
}

Wake::~Wake() {
    if (read_end_ >= 0) ::close(static_cast<int>(read_end_));
    if (write_end_ >= 0) ::close(static_cast<int>(write_end_));
}

void Wake::wake() const {
    const char byte = 1;
    // A full pipe already holds a pending wake: nothing is lost.
    (void)!::write(static_cast<int>(write_end_), &byte, 1);
}

// Empties the pipe, so that many wakes count as one: after 70 of them the reads give 64 and 6
// bytes, the third fails with EAGAIN, and the result is true.
bool Wake::take() const {
    char bytes[64];
    bool woken = false;
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(read_end_), bytes, sizeof bytes);
        if (n > 0) {
            woken = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return woken;
    }
}

// The zero timeout makes poll a mere look: it neither waits nor takes the byte.
bool Wake::pending() const {
    pollfd ready{static_cast<int>(read_end_), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

Stream Wake::stream() const {
    return {read_end_};
}

std::expected<std::vector<bool>, std::error_code> wait_readable(
    std::span<const Stream> streams, std::optional<std::chrono::milliseconds> timeout) {
    std::vector<pollfd> fds;
    // poll skips negative descriptors, so a default Stream (-1) keeps its place in the result and
    // is reported as not ready.
    for (const auto stream : streams) fds.push_back({static_cast<int>(stream.native), POLLIN, 0});
    // For poll, -1 means no limit and 0 means to return at once.
    const int limit = timeout ? static_cast<int>(timeout->count()) : -1;
    std::vector<bool> ready(streams.size(), false);
    const int n = ::poll(fds.data(), fds.size(), limit);
    if (n < 0) {
        if (errno == EINTR) return ready;
        return std::unexpected(last_error());
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // A closed pipe may report POLLHUP without POLLIN. It counts as ready because a read will
        // not block there: it gives the end of the stream or the error.
        ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return ready;
}

}  // namespace vesk::platform
