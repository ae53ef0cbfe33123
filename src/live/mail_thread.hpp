// The perch's listener, run in a thread of its own while the live wrapper
// serves: it types the perch's mail into the agent's pane while the agent
// runs, and writes its notes into the wrapper's log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "delivery/listener.hpp"
#include "delivery/multiplexer.hpp"
#include "live/live_log.hpp"
#include "platform/stream.hpp"

namespace vesk {

// The listener's notes, line by line into the log, each behind "delivery: ".
class LogLines final : public std::streambuf {
  public:
    explicit LogLines(LiveLog& log) : log_(log) {}

  protected:
    int_type overflow(int_type c) override;

  private:
    LiveLog& log_;
    std::string line_;
};

// Owns the listener's thread: whoever holds a MailThread knows the listener
// has stopped once it is gone, whichever way the holder's scope was left.
// Not thread-safe itself: start, stop and ended belong to the wrapper's
// thread.
class MailThread {
  public:
    // A listener with `options` on `multiplexer`, not started. It delivers
    // only while `agent_pid` names a running process (0: the agent is down).
    // `log` and `agent_pid` must outlive the MailThread.
    // `on_end`, when given, is called in the listener's thread once it has
    // ended (the wrapper's wait wakes on it).
    MailThread(ListenerOptions options, Multiplexer& multiplexer, LiveLog& log,
               const std::atomic<std::uint32_t>& agent_pid, std::function<void()> on_end = {});
    MailThread(const MailThread&) = delete;
    MailThread& operator=(const MailThread&) = delete;
    // Stops the listener and waits for it.
    ~MailThread();

    // Starts the listener in a new thread. Call only while it is stopped.
    void start();

    // Ends the listener between two deliveries and waits for it. Does nothing
    // when it is not running. A batch pasted and not yet submitted is put
    // back (see finish for the handoff's way).
    void stop();

    // Asks the listener to end once no batch is in flight, and returns at
    // once: a batch pasted and not yet submitted is watched until it was
    // submitted or put back, so that a successor never pastes it again.
    // ended() tells when it has ended (exit 0); stop() still ends it sooner.
    void finish();

    // The listener's perch and pane locks, held here between two runs and
    // while it is stopped (a stop or a finish lets go of none), so that no
    // other listener takes the perch in between; the successor of a handoff
    // gets them carried across the exec. Use only while the listener is
    // stopped.
    [[nodiscard]] ListenerLocks& locks() { return locks_; }

    // Waits up to `grace` for the listener to end at once (it cannot serve
    // the perch); how it ended when it did, nothing when it still serves.
    [[nodiscard]] std::optional<ListenerExit> ended_within(std::chrono::milliseconds grace) const;

    // How it ended, once it has.
    [[nodiscard]] std::optional<ListenerExit> ended() const;

  private:
    ListenerOptions options_;
    Multiplexer& multiplexer_;
    LogLines lines_;
    std::ostream notes_;
    const std::atomic<std::uint32_t>& agent_pid_;
    std::function<void()> on_end_;
    // Woken by stop() and finish(): the listener's wait for mail ends at once.
    std::optional<platform::Wake> stop_wake_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finish_{false};
    ListenerLocks locks_;
    std::atomic<bool> ended_{false};
    ListenerExit exit_;
    std::thread thread_;
};

}  // namespace vesk
