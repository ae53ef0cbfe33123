// A lock on a file that a process holds for as long as it lives.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace vesk::platform {

// An exclusive lock on a file, held until this object is destroyed or the
// process ends in any way (the system releases it then, a killed process
// included). Programs this process starts do not inherit it. Move-only.
class ProcessLock {
  public:
    // Opens or creates the private file `path` (never through a link planted
    // there) and takes its lock without waiting. Nothing when another process
    // holds it; fails with the error of the open or of the lock.
    [[nodiscard]] static std::expected<std::optional<ProcessLock>, std::error_code> try_acquire(
        const std::filesystem::path& path);

    ProcessLock(ProcessLock&& other) noexcept;
    ProcessLock& operator=(ProcessLock&& other) noexcept;
    ~ProcessLock();

    // Makes the locked file hold exactly `bytes`, which other processes may
    // read while the lock is held. Fails with the error of the write.
    [[nodiscard]] std::expected<void, std::error_code> write(std::string_view bytes);

  private:
    struct State;
    explicit ProcessLock(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vesk::platform
