// The one way a perch's messages leave for an output the library does not
// control (standard output, a terminal pane, an agent host's hook): hand them
// out under a lease, write them, then release the lease when the output took
// them or put them back when it did not. The drain command, the pane listener
// and the idle hook all go through it, so a failed write and a failed release
// mean the same thing, and are told in the same words, wherever they happen.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "spool/lease.hpp"

namespace vesk {

// What the output made of the messages it was given: nothing (they were
// taken), or one line saying why it did not take them.
using HandOutWrite =
    std::function<std::expected<void, std::string>(const std::vector<SpooledMessage>& messages)>;

// How many of the handed-out messages, from the first, the output takes in
// one write; at least 1 (an output that cannot take even the first alone
// must still take it its own way). Fewer than it was given makes
// hand_out_and_write put them all back and hand out that many again.
using HandOutFit = std::function<std::size_t(const std::vector<SpooledMessage>& messages)>;

// How often a lease whose messages were written is tried to be released
// (each try waits for the write lock within DEFAULT_PUT_BACK_BUDGET).
inline constexpr int RELEASE_ATTEMPTS = 3;

// How often a hand-out is taken again when `fit` takes fewer than it got
// (another reader took some of the messages a look before it counted).
inline constexpr int HAND_OUT_ATTEMPTS = 4;

// A hand-out whose messages were written.
struct HandedOut {
    std::size_t count = 0;  // messages written (0: there was nothing to hand out)
    // Empty, or why the lease could not be released: the messages were
    // written but stay under the lease, and are handed out a second time once
    // this process has ended. Every caller reports it as a failure of its own
    // kind (the drain an error, the hook a warning, the listener a note).
    std::string not_released;

    bool operator==(const HandedOut&) const = default;
};

// Why nothing was written.
struct HandOutFailure {
    // True when the output refused (the messages were put back or stay
    // leased, as `message` says); false when the spool could not be read.
    bool write_failed = false;
    std::string message;  // one line, without "vesk: "

    bool operator==(const HandOutFailure&) const = default;
};

// "1 message", "2 messages".
[[nodiscard]] std::string messages_text(std::size_t count);

// The first half of hand_out_and_write, for a reader that settles the lease
// its own way: a lease on the pending messages of `options.scope`, measured
// by `fit` as hand_out_and_write measures them (a batch that does not fit
// whole is put back and handed out again at the size that fits). Fails as
// hand_out_and_write fails before its write (write_failed false).
[[nodiscard]] std::expected<Lease, HandOutFailure> hand_out_to_fit(
    std::string_view perch, HandOutOptions options, const std::filesystem::path& base,
    const HandOutFit& fit);
// The PerchId form.
[[nodiscard]] std::expected<Lease, HandOutFailure> hand_out_to_fit(
    const PerchId& perch, HandOutOptions options, const std::filesystem::path& base,
    const HandOutFit& fit);

// The line hand_out_and_write gives after a failed write of `handed_out`
// messages: `failure`, then what the put-back `back` did.
[[nodiscard]] std::string put_back_report(const std::string& failure, std::size_t handed_out,
                                          const std::expected<PutBackResult, SpoolError>& back);

// Hands out the pending messages of `options.scope` of `perch` (see
// hand_out), and when there are any gives them to `write`. With `fit`, the
// batch is first measured: when fit takes fewer than were handed out, all are
// put back and at most that many handed out again (HAND_OUT_ATTEMPTS hand-outs
// in all), so `write` only ever gets what fits. Releases the lease when
// `write` succeeds: HandedOut, with `not_released` set when RELEASE_ATTEMPTS
// releases failed (the spool's busy wait is inside each). When `write` fails,
// puts the messages back (within DEFAULT_PUT_BACK_BUDGET) and fails with
// `write`'s line followed by what the put-back did: "N messages put back to
// pending", the messages no longer held, or that they could not be put back
// and stay leased until this process ends. Fails with the spool's error when
// the hand-out fails (nothing taken), and without writing when a batch that
// did not fit cannot be put back or the spool changed at every attempt.
// Finding nothing calls nothing and is HandedOut{0}.
[[nodiscard]] std::expected<HandedOut, HandOutFailure> hand_out_and_write(
    std::string_view perch, const HandOutOptions& options, const std::filesystem::path& base,
    const HandOutWrite& write, const HandOutFit& fit = {});
// The PerchId form (see spool/spool.hpp).
[[nodiscard]] std::expected<HandedOut, HandOutFailure> hand_out_and_write(
    const PerchId& perch, const HandOutOptions& options, const std::filesystem::path& base,
    const HandOutWrite& write, const HandOutFit& fit = {});

}  // namespace vesk
