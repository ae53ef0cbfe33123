// The pane lock: one listener types into a pane at a time, whichever perch it
// serves and whatever name it was given for the pane. The lock is keyed by the
// pane's own id on its server, so that "%3" and "work:0.1" are one lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "delivery/multiplexer.hpp"
#include "perch/perch_id.hpp"
#include "platform/lock.hpp"

namespace vesk {

// A pane's lock file name: a hash (FNV-1a, 64 bits) of the server and the
// pane's id, in hexadecimal, then ".lock", so that any server's socket path
// fits a name.
[[nodiscard]] std::string pane_lock_name(std::string_view server, std::string_view pane_id);

// The lock file of the pane `state` in `base`'s LISTENER_PANE_LOCK_DIR, named
// as lock_pane says. Touches nothing.
[[nodiscard]] std::filesystem::path pane_lock_path(const std::filesystem::path& base,
                                                   const PaneState& state, std::string_view server,
                                                   std::string_view pane);

// Takes the lock of the pane `state` in `base`'s LISTENER_PANE_LOCK_DIR
// (created when missing) for `perch`, writing "PERCH PID" there. The pane is
// named by state.id on state.server, or `server` when the state names none;
// `pane` (the name the caller gave) stands in for an empty id and names the
// pane in messages. Fails with the line to report: "pane X is already served
// by perch Q (process N)" when another listener holds it, else why the
// directory or the lock could not be made.
[[nodiscard]] std::expected<platform::ProcessLock, std::string> lock_pane(
    const std::filesystem::path& base, const PaneState& state, std::string_view server,
    std::string_view pane, const PerchId& perch, std::uint32_t pid);

}  // namespace vesk
