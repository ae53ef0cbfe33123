// The idle hook's work: when the agent of a perch goes idle, leave the
// companion's sentinel, then hand the pending messages of the perch's spool
// (deferred ones included) to the agent host as one block decision, which
// makes the agent go on with the messages as its next input.
//
// The messages are taken under a lease and stay taken only once the decision
// has been written: output that fails puts them back, and a hook killed before
// it settles loses nothing (the lease is recovered by the next hand-out).
//
// The host drops what it would not pass on, so the hook never hands it that:
// a decision longer than the host's output cap (only whole messages that fit
// go, the rest stay pending for the next block), and a block past the host's
// cap of consecutive blocks (counted per session beside the perch's files:
// at the cap nothing is handed out, and the messages wait for the next turn).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/hook_input.hpp"
#include "host/host_files.hpp"
#include "perch/perch_id.hpp"
#include "spool/spool.hpp"

namespace vesk {

// The host's cap on a hook's output, in characters: longer output reaches the
// agent as a short preview only. Every decision line we print is shorter.
inline constexpr std::size_t HOST_OUTPUT_CAP = 10000;

// How many consecutive Stop blocks the host honours in one turn before it
// ends the turn anyway, discarding the next block; the variable, when set to
// a positive number, gives the host's cap instead.
inline constexpr std::size_t DEFAULT_STOP_BLOCK_CAP = 8;
inline constexpr std::string_view STOP_BLOCK_CAP_VARIABLE = "CLAUDE_CODE_STOP_HOOK_BLOCK_CAP";

// How much of a message too long for one decision the decision shows (at
// most, in bytes), before the path of the file that holds it whole.
inline constexpr std::size_t LONG_MESSAGE_PREVIEW_BYTES = 2000;

// The host's cap of consecutive blocks: STOP_BLOCK_CAP_VARIABLE when it is a
// positive decimal number, else DEFAULT_STOP_BLOCK_CAP. Read afresh.
[[nodiscard]] std::size_t stop_block_cap();

// The perches whose record holds `session_id`, sorted: none when the id is
// empty. Reads records only; unreadable ones are skipped.
[[nodiscard]] std::vector<PerchId> perches_by_session(std::string_view session_id);

// The perch the idle hook runs for, or why there is none.
struct IdlePerch {
    std::optional<PerchId> perch;
    // When there is no perch: one line for standard error that says why and
    // names the fix. The hook still succeeds then, without a decision.
    std::string why_none;

    bool operator==(const IdlePerch&) const = default;
};

// `given` (named_hook_perch: the --perch option or VESK_PERCH) when there is
// one, else the one perch that perches_by_session gives for the input's
// session id (none, or several as after a /clear that left two records with
// one session: no perch, with the line saying so). Fails with a line when it
// needs the session id and the input has none.
[[nodiscard]] std::expected<IdlePerch, std::string> idle_perch(const std::optional<PerchId>& given,
                                                               const HookInput& input);

// The decision that hands the messages to the agent, and a line feed:
// {"decision":"block","reason":TEXT}, TEXT being each message framed with
// frame_message (sender, body), in order, separated by a line feed. Text that
// is not UTF-8 is written with replacement characters.
[[nodiscard]] std::string block_decision(const std::vector<SpooledMessage>& messages);

// How many of `messages`, from the first, fit in one block_decision shorter
// than HOST_OUTPUT_CAP characters (its line feed not counted; a byte counts as
// a character, which is never fewer than the host counts). 0 when the first
// alone does not fit.
[[nodiscard]] std::size_t messages_that_fit(const std::vector<SpooledMessage>& messages);

// The decision for one message too long for any decision: the frame, the
// start of the body (at most LONG_MESSAGE_PREVIEW_BYTES, whole characters, less
// where needed to stay under HOST_OUTPUT_CAP), and a last line naming `file`,
// which holds the message whole.
[[nodiscard]] std::string long_message_decision(const SpooledMessage& message,
                                                const std::filesystem::path& file);

// The file in the perch's directory that holds message `id` whole when it is
// too long for a decision: "held-<id>.txt".
[[nodiscard]] std::filesystem::path held_message_file(const std::filesystem::path& perch_dir,
                                                      std::int64_t id);

// Writes `message` framed, whole, into its held_message_file in `perch_dir`
// (a new private file, never through a link); returns its path. Fails, with
// one line naming the file, when it cannot be written.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_held_message(
    const std::filesystem::path& perch_dir, const SpooledMessage& message);

// Removes the held-message files of the perch whose message is no longer in
// its spool (pruned). Returns how many it removed; a file it cannot remove is
// left for the next prune. Fails with a line when the spool cannot be read.
[[nodiscard]] std::expected<std::size_t, std::string> remove_pruned_held_messages(
    const PerchId& perch_id, const std::filesystem::path& base);

// Writes the hook's output whole and flushed; fails with the line that says why.
using HookOutput = std::function<std::expected<void, std::string>(std::string_view text)>;

// What a delivery did: how many messages it handed over; whether it held them
// back because the host would discard another block; and a warning line when
// they were handed over but their lease could not be released (they will then
// be handed out once more): HandedOut::not_released.
struct IdleDelivery {
    std::size_t delivered = 0;
    bool held_back = false;
    std::optional<std::string> warning;

    bool operator==(const IdleDelivery&) const = default;
};

// One turn's end as the host reports it.
struct IdleTurn {
    std::string session_id;         // "" when the input has none
    bool stop_hook_active = false;  // the agent goes on because of a Stop hook
    std::size_t block_cap = DEFAULT_STOP_BLOCK_CAP;

    bool operator==(const IdleTurn&) const = default;
};

// Hands out the oldest pending messages of the perch that fit in one decision
// (messages_that_fit; a first message too long alone goes by itself as
// long_message_decision, its held-message file written first) through
// hand_out_and_write: a look first sizes the hand-out, and a batch that no
// longer fits (another reader took some of what the look saw) is put back and
// taken again smaller. `before_output` runs once the messages are taken and
// before anything is written. The decision goes to `output`, then the lease is
// released; a release that fails is IdleDelivery::warning, with
// hand_out_and_write's line. Nothing pending: writes nothing, returns 0. Fails
// with a line when the hand-out, `before_output`, the held file or the output
// fails: the messages are then put back to pending, and the line, as
// hand_out_and_write makes it, says what the put-back did.
[[nodiscard]] std::expected<IdleDelivery, std::string> hand_out_decision(
    const PerchId& perch, const HookOutput& output,
    const std::function<std::expected<void, std::string>()>& before_output);

// Writes the sentinel (write_more_done_sentinel), then, unless the turn has
// had `block_cap` blocks of ours in a row already (the count kept in the
// perch's STOP_BLOCKS_FILE for the session, reset when stop_hook_active is
// false or a Stop ends without a block), hands out a decision
// (hand_out_decision) and counts it. At the cap: writes nothing, hands out
// nothing, and starts the count again (the host ends the turn). Fails as
// hand_out_decision does, and when the count cannot be written before the
// decision (the messages are then put back).
[[nodiscard]] std::expected<IdleDelivery, std::string> deliver_on_idle(const PerchId& perch,
                                                                       const IdleTurn& turn,
                                                                       const HookOutput& output);

}  // namespace vesk
