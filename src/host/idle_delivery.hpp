// The idle hook's work: when the agent of a perch goes idle, leave the
// companion's sentinel, then hand every pending message of the perch's spool
// (deferred ones included) to the agent host as one block decision, which
// makes the agent go on with the messages as its next input.
//
// The messages are taken under a lease and stay taken only once the decision
// has been written: output that fails puts them back, and a hook killed before
// it settles loses nothing (the lease is recovered by the next hand-out).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/hook_input.hpp"
#include "spool/spool.hpp"

namespace vesk {

// The perch whose record holds `session_id`: nothing when the id is empty, or
// when no perch under the home, or more than one, has a readable record with
// it. Reads records only.
[[nodiscard]] std::optional<std::string> find_perch_by_session(std::string_view session_id);

// The perch the idle hook runs for: `given` (the --perch option) when there is
// one, else VESK_PERCH when it is set and not empty, else the perch that
// find_perch_by_session gives for the input's session id (nothing: no perch).
// Fails with a line when it needs the session id and the input has none, or
// when the perch id is not valid.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> idle_perch(
    const std::optional<std::string>& given, const HookInput& input);

// The decision that hands the messages to the agent, and a line feed:
// {"decision":"block","reason":TEXT}, TEXT being each message framed with
// frame_message (sender, body), in order, separated by a line feed. Text that
// is not UTF-8 is written with replacement characters.
[[nodiscard]] std::string block_decision(const std::vector<SpooledMessage>& messages);

// Writes the hook's output whole and flushed; fails with the line that says why.
using HookOutput = std::function<std::expected<void, std::string>(std::string_view text)>;

// What a delivery did: how many messages it handed over, and a warning line
// when they were handed over but their lease could not be released (they
// will then be handed out once more).
struct IdleDelivery {
    std::size_t delivered = 0;
    std::optional<std::string> warning;

    bool operator==(const IdleDelivery&) const = default;
};

// Writes the sentinel (write_more_done_sentinel), hands out every pending
// message of the perch under a lease and, when there is any, writes
// block_decision of them to `output`, then releases the lease. Nothing
// pending: writes nothing. Fails with a line when the hand-out fails, or when
// the output fails: the messages are then put back to pending (the line says
// so when even that fails).
[[nodiscard]] std::expected<IdleDelivery, std::string> deliver_on_idle(std::string_view perch,
                                                                       const HookOutput& output);

}  // namespace vesk
