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

// Hands out the pending messages of `options.scope` of `perch` (see
// hand_out), and when there are any gives them to `write`. Releases the lease
// when `write` succeeds: HandedOut, with `not_released` set when the release
// failed (tried once within DEFAULT_PUT_BACK_BUDGET; the spool's busy wait is
// already inside it). When `write` fails, puts the messages back (within
// DEFAULT_PUT_BACK_BUDGET) and fails with `write`'s line followed by what
// the put-back did: "N messages put back to pending", the messages no longer
// held, or that they could not be put back and stay leased until this process
// ends. Fails with the spool's error when the hand-out fails (nothing taken).
// Finding nothing calls nothing and is HandedOut{0}.
[[nodiscard]] std::expected<HandedOut, HandOutFailure> hand_out_and_write(
    std::string_view perch, const HandOutOptions& options, const std::filesystem::path& base,
    const HandOutWrite& write);

}  // namespace vesk
