// Linux implementation of platform/watch.hpp: an inotify instance with one
// watch on the directory, read without blocking between polls.
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/posix_fd.hpp"
#include "platform/signals.hpp"
#include "platform/watch.hpp"

namespace vesk::platform {

using posix::last_error;

namespace {

// What the watch asks inotify for: the entry's changes and the directory's end.
constexpr std::uint32_t WATCH_EVENTS = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                                       IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Events after which the watch can no longer be trusted to see everything.
constexpr std::uint32_t WATCH_LOST =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

// Held through a unique_ptr, so moving a watch moves only the pointer and the descriptor is closed
// once, by the last owner. Closing it also drops the directory watch.
struct DirectoryWatch::State {
    int fd = -1;  // inotify instance, non-blocking
    std::string name;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (fd >= 0) ::close(fd);
    }

    // Reads every queued event; true when one concerns the entry or says
    // that events were lost.
    std::expected<bool, std::error_code> take_events() const {
        // Must hold at least one whole event, or the read fails: a 16-byte header and a name of up
        // to 256 bytes with its terminator fit easily. The alignment suits the event headers the
        // kernel writes.
        alignas(inotify_event) char buffer[4096];
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                // The usual way out: the non-blocking queue is empty. Draining it fully folds the
                // several events that one write can cause into a single true.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
                return std::unexpected(last_error());
            }
            if (n == 0) return changed;
            for (ssize_t at = 0; at < n;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                const char* event_name = buffer + at + sizeof event;
                // These events concern the directory or the queue and usually carry no name, so
                // they are tested apart from the name comparison.
                if ((event.mask & WATCH_LOST) != 0) changed = true;
                // The kernel pads the name with zero bytes, so event.len is not its length:
                // "a.txt" may come with a len of 16, and strnlen cuts it back to 5.
                if (event.len > 0 &&
                    std::string_view(event_name, ::strnlen(event_name, event.len)) == name) {
                    changed = true;
                }
                // Events vary in size: a 16-byte header with a len of 16 puts the next one 32
                // bytes on.
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

std::expected<DirectoryWatch, std::error_code> DirectoryWatch::open(
    const std::filesystem::path& dir, const std::filesystem::path& name) {
    auto state = std::make_unique<State>();
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->fd < 0) return std::unexpected(last_error());
    // IN_ONLYDIR in the mask makes this fail on a path that is not a directory. Events queue in
    // the kernel from here on, so a change made before the first wait() is not missed. On failure
    // the State destructor closes the descriptor.
    if (::inotify_add_watch(state->fd, dir.c_str(), WATCH_EVENTS) < 0) {
        return std::unexpected(last_error());
    }
    state->name = name.native();
    return DirectoryWatch(std::move(state));
}

std::expected<bool, std::error_code> DirectoryWatch::wait(std::chrono::milliseconds timeout,
                                                          const Wake* interrupt) {
    if (!state_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    // Fixed once, so that changes to other entries, which send the loop round again, cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The queue is read before the time is checked, so even a zero timeout reports a change
        // that is already waiting.
        auto changed = state_->take_events();
        if (!changed || *changed) return changed;
        // Rounded up: with 0.4 ms left, truncation would give 0 and end the wait too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return false;
        pollfd ready[2] = {
            {state_->fd, POLLIN, 0},
            {interrupt ? static_cast<int>(interrupt->stream().native) : -1, POLLIN, 0}};
        // poll takes an int; a longer wait is cut to INT_MAX and the loop goes on with the
        // remainder.
        const auto wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
        if (::poll(ready, interrupt ? 2 : 1, wait_ms) < 0) {
            // A signal that is not a stop request just leads to another round with the time left
            // recomputed.
            if (errno != EINTR) return std::unexpected(last_error());
            if (stop_requested()) return false;
        }
        // The wake wins over a change arriving in the same poll; that change stays queued for the
        // next wait().
        if (interrupt && (ready[1].revents & POLLIN) != 0) return false;
    }
}

// The descriptor is lent, not handed over: the watch still closes it.
Stream DirectoryWatch::stream() const {
    return {state_ ? state_->fd : -1};
}

}  // namespace vesk::platform
