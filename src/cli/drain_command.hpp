// The `vesk drain` command: hands the pending messages of a perch out to
// standard output under a lease, so that none is lost whatever fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"
#include "spool/lease.hpp"

namespace vesk::cli {

struct DrainOptions {
    std::string perch;
    DrainScope scope = DrainScope::All;  // which pending messages it takes
    bool json = false;
    std::chrono::seconds lease = DEFAULT_LEASE_DURATION;  // > 0
};

// The --lease text as a length: whole seconds, 1 or more, within 64 bits.
// Nothing for anything else.
[[nodiscard]] std::optional<std::chrono::seconds> parse_lease(std::string_view text);

// Test knob, documented as such: when this environment variable names a point
// of the drain ("handed-out": after the hand-out's commit, before the write;
// "written": after the write, before the release), the drain writes
// "vesk: paused at <point>" to `err` there and sleeps until it is killed. It
// changes no message; the kill tests use it to stop a drain at exact points.
inline constexpr std::string_view DRAIN_PAUSE_VARIABLE = "VESK_TEST_DRAIN_PAUSE";

// Takes the pending messages of the scope under a lease held by this process,
// writes each delivery text and a line feed (or, with `json`, one JSON array
// of {id, from_id, body, created_at, deferred, text}) and flushes it, then
// releases the lease: returns 0. When the output fails, the messages are put
// back to pending (retrying for the write lock within DEFAULT_PUT_BACK_BUDGET)
// and the one error line says how many; when even that fails, it says that
// the lease stays and the messages will be handed out again once this process
// has ended. Returns 1 then, and on an invalid perch id or a spool error. A
// perch without a spool prints nothing ("[]" with `json`), creates nothing,
// and returns 0.
[[nodiscard]] int drain(Streams io, const DrainOptions& options);

// Declares the command's arguments and options on `command`; running it puts
// the exit status into `status`.
void add_drain(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
