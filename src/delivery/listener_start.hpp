// The listener's start: the checks that refuse a start before anything is
// created, then the perch directory, the perch lock, the pane lock, the
// perch's record and the companion's readiness marker, held for as long as
// the listener serves.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>

#include "delivery/listener.hpp"
#include "platform/lock.hpp"

namespace vesk {

// A file removed when the listener ends (the companion's readiness marker).
class RemovedAtEnd {
  public:
    explicit RemovedAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd();

  private:
    std::filesystem::path path_;
};

// What a started listener holds until it ends.
struct ListenerHold {
    platform::ProcessLock perch_lock;
    platform::ProcessLock pane_lock;
    std::unique_ptr<RemovedAtEnd> ready;  // with ListenerMode::Psyche
};

// "pane X does not exist", with the multiplexer's server when it names one.
[[nodiscard]] std::string pane_gone_text(std::string_view pane, const Multiplexer& multiplexer);

// Starts the listener as run_listener describes (every check and creation up
// to serving), with `controlled` true when a caller says when the agent runs.
// A lock in `kept` (when given) that is the lock of the file the listener
// needs is moved into the hold as it is, never let go; any other is let go
// and the lock taken. Fails with how the listener ends; a start that fails
// removes the lock file and the perch directory it created.
[[nodiscard]] std::expected<ListenerHold, ListenerExit> start_listener(
    const ListenerOptions& options, Multiplexer& multiplexer, std::ostream& notes, bool controlled,
    ListenerLocks* kept = nullptr);

}  // namespace vesk
