// Taking a process lock that names its owner: the lock file holds what the
// holder wrote there, so that a process refused the lock can say who holds it.
// The perch lock and the pane locks of the listener are taken this way, as is
// any server lock of the same kind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/lock.hpp"

namespace vesk {

// Why an owned lock was not taken: another process holds it (`held`, with
// `holder` what it wrote in the lock file, "(unknown)" when it wrote nothing
// within a short wait), or the lock could not be taken or written (`message`,
// the line to report: "cannot lock P: why", "cannot write P: why").
struct LockRefusal {
    bool held = false;
    std::string holder;
    std::string message;

    bool operator==(const LockRefusal&) const = default;
};

// Takes the lock at `path` and writes `owner` into its file. A lock held by
// another process is tried again a few times over about 0.2 s first (a look
// such as `vesk list` holds it for an instant). On a failed write the lock is
// let go.
[[nodiscard]] std::expected<platform::ProcessLock, LockRefusal> take_owned_lock(
    const std::filesystem::path& path, std::string_view owner);

}  // namespace vesk
