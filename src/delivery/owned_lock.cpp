#include "delivery/owned_lock.hpp"

#include <chrono>
#include <optional>

#include "platform/platform.hpp"

namespace vesk {
namespace {

constexpr int LOCK_TAKE_ATTEMPTS = 8;
constexpr std::chrono::milliseconds LOCK_TAKE_PAUSE{25};
// How long a holder is given to write its name into the lock file it took.
constexpr int HOLDER_LOOKS = 20;
constexpr std::chrono::milliseconds HOLDER_LOOK_PAUSE{25};

// What a process wrote into the lock file it holds; it may not have written
// it yet when its lock is seen, so a few looks are given.
std::string holder_of(const std::filesystem::path& lock) {
    for (int look = 0; look < HOLDER_LOOKS; ++look) {
        if (auto text = platform::read_text_file(lock); text && !text->empty()) return *text;
        platform::sleep_for(HOLDER_LOOK_PAUSE);
    }
    return "(unknown)";
}

std::string failure(std::string_view verb, const std::filesystem::path& path,
                    const std::error_code& error) {
    return std::string(verb) + " " + platform::path_display(path) + ": " + error.message();
}

}  // namespace

std::expected<platform::ProcessLock, LockRefusal> take_owned_lock(const std::filesystem::path& path,
                                                                  std::string_view owner) {
    for (int attempt = 1;; ++attempt) {
        auto lock = platform::ProcessLock::try_acquire(path);
        if (!lock)
            return std::unexpected(
                LockRefusal{false, {}, failure("cannot lock", path, lock.error())});
        if (lock->has_value()) {
            if (auto written = (*lock)->write(owner); !written) {
                return std::unexpected(
                    LockRefusal{false, {}, failure("cannot write", path, written.error())});
            }
            return std::move(**lock);
        }
        if (attempt == LOCK_TAKE_ATTEMPTS)
            return std::unexpected(LockRefusal{true, holder_of(path), {}});
        platform::sleep_for(LOCK_TAKE_PAUSE);
    }
}

}  // namespace vesk
