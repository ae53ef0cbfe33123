// Directory watch: waiting for a change to a file without polling.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/stream.hpp"

namespace vesk::platform {

// Watches one directory for changes to one entry in it. Owns its system
// resources (an inotify instance on Linux; a directory handle with a pending
// change read on Windows) and releases them when destroyed. Used by one thread.
class DirectoryWatch {
  public:
    // Starts watching `dir` for the entry `name` (one path component) being
    // created, written, truncated, given new attributes or renamed into place;
    // every such change from this call on is seen by wait(). Fails with the
    // system error when `dir` does not exist, is not a directory, or cannot be
    // watched (a limit on watches reached, a file system without notification).
    [[nodiscard]] static std::expected<DirectoryWatch, std::error_code> open(
        const std::filesystem::path& dir, const std::filesystem::path& name);

    DirectoryWatch(DirectoryWatch&& other) noexcept;
    DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
    ~DirectoryWatch();

    // Blocks until the entry changes or `timeout` passes: true for a change,
    // false for the timeout. Also true when the system may have lost changes
    // (its queue overflowed) or the watched directory itself was deleted or
    // moved, after which the watch sees nothing more. Consumes what it reports;
    // changes to other entries are skipped. On POSIX a stop request (see
    // catch_stop_requests in platform/signals.hpp) ends it early, as the
    // timeout would; on Windows it runs to its timeout. Fails with the system
    // error (on a moved-from watch: bad_file_descriptor). With `interrupt`,
    // a wake of it ends the wait early as the timeout would (false), the wake
    // left pending for its owner.
    [[nodiscard]] std::expected<bool, std::error_code> wait(std::chrono::milliseconds timeout,
                                                            const Wake* interrupt = nullptr);

    // What platform::wait_readable waits on to learn that wait() has
    // something to report (POSIX: the inotify descriptor; Windows, where
    // wait_readable cannot wait on it, the change event). Invalid on a
    // moved-from watch.
    [[nodiscard]] Stream stream() const;

  private:
    struct State;
    explicit DirectoryWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vesk::platform
