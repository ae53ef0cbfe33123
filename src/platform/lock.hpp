// A lock on a file that a process holds for as long as it lives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace vesk::platform {

// An exclusive lock on a file, held until this object is destroyed or the
// process ends in any way (the system releases it then, a killed process
// included). Programs this process starts do not inherit it, unless it is
// carried across an exec (keep_across_exec): then the program that replaces
// this process holds it from the first instant and adopts it. Move-only.
class ProcessLock {
  public:
    // Opens or creates the private file `path` (never through a link planted
    // there) and takes its lock without waiting. Nothing when another process
    // holds it; fails with the error of the open or of the lock.
    [[nodiscard]] static std::expected<std::optional<ProcessLock>, std::error_code> try_acquire(
        const std::filesystem::path& path);

    // Takes over the lock held through `descriptor`, inherited across the exec
    // that started this process (see keep_across_exec); from then on it is
    // closed on exec again. Fails with bad_file_descriptor when no such
    // descriptor is open or it is a standard stream (0, 1, 2), invalid_argument
    // when it is not a regular file (both leave it alone), and
    // device_or_resource_busy when its lock is held through another
    // descriptor (it was not the predecessor's; it is closed then). Which file
    // it locks is for the caller to check (is_lock_of). Windows, where
    // nothing is carried: not_supported.
    [[nodiscard]] static std::expected<ProcessLock, std::error_code> adopt(std::int64_t descriptor);

    ProcessLock(ProcessLock&& other) noexcept;
    ProcessLock& operator=(ProcessLock&& other) noexcept;
    ~ProcessLock();

    // Makes the locked file hold exactly `bytes`, which other processes may
    // read while the lock is held. Fails with the error of the write.
    [[nodiscard]] std::expected<void, std::error_code> write(std::string_view bytes);

    // Keeps the lock open across this process's next exec, without letting go
    // of it for an instant: the program that replaces this process inherits
    // it as the returned descriptor number and takes it over with adopt.
    // Programs this process starts meanwhile inherit it too, so call it just
    // before the exec, and close_on_exec after one that failed. Fails with the
    // system error; Windows, where an exec is a new process: not_supported.
    [[nodiscard]] std::expected<std::int64_t, std::error_code> keep_across_exec();

    // Undoes keep_across_exec: no program started later inherits the lock.
    void close_on_exec();

    // True when the locked file is the file at `path` now (the same file on
    // the same device, not merely the same name); false when `path` names
    // nothing or cannot be looked at.
    [[nodiscard]] bool is_lock_of(const std::filesystem::path& path) const;

  private:
    struct State;
    explicit ProcessLock(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vesk::platform
