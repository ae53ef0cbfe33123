/*
 * Takes pending messages from a perch's spool under a lease, gives them to the caller's write
 * function and settles the lease by the outcome. The public overloads wrap hand_out in a lambda,
 * so one loop serves both forms of the perch id. taken_to_fit repeats the hand-out until the batch
 * fits; take_and_write then writes it and releases the lease or puts the messages back. The Lease
 * moves from one to the other, and one left unsettled, as when a callback throws, puts its
 * messages back in its destructor.
 */
#include "spool/hand_out.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace vesk {

std::string put_back_report(const std::string& failure, std::size_t handed_out,
                            const std::expected<PutBackResult, SpoolError>& back) {
    if (!back) {
        return failure + "; the " + messages_text(handed_out) +
               " could not be put back to pending (" + back.error().describe() +
               "): their lease stays, and they will be handed out again once this process has "
               "ended";
    }
    // With 5 handed out and 3 returned this reads "3 messages put back to pending, 2 messages no
    // longer held by this process ...". A spool that is gone by then counts as 0 returned and 5
    // not held, not as an error.
    std::string text = failure + "; " + messages_text(back->returned) + " put back to pending";
    if (back->not_held > 0) {
        text += ", " + messages_text(back->not_held) +
                " no longer held by this process (their lease had ended; pending again or "
                "handed out elsewhere)";
    }
    return text;
}

namespace {

// One hand-out from the perch's spool (hand_out, in the caller's form of the perch id).
using TakeLease = std::function<std::expected<Lease, SpoolError>(const HandOutOptions& options)>;

// A lease on the messages that `fit` takes whole: a batch it takes fewer of
// is put back and handed out again at that size. Without `fit`, the first
// hand-out as it is.
std::expected<Lease, HandOutFailure> taken_to_fit(std::string_view perch, const TakeLease& take,
                                                  HandOutOptions options, const HandOutFit& fit) {
    for (int attempt = 1;; ++attempt) {
        auto lease = take(options);
        if (!lease) return std::unexpected(HandOutFailure{false, lease.error().describe()});
        // An empty lease leaves here, so `fit` never sees an empty batch and the clamp below has a
        // range of at least 1 to 1.
        if (!fit || lease->empty()) return std::move(*lease);
        const auto taken = lease->messages().size();
        // A `fit` of 0 becomes 1: a limit of 0 would make the next hand-out empty, which reads as
        // nothing pending. A `fit` above the batch size counts as taking it whole.
        const auto fits = std::clamp<std::size_t>(fit(lease->messages()), 1, taken);
        if (fits == taken) return std::move(*lease);
        // The whole batch goes back before the next hand-out, which lists only pending messages:
        // while still leased, these would be passed over and later ones taken in their place.
        const auto back = lease->put_back();
        if (!back) {
            return std::unexpected(
                HandOutFailure{false, put_back_report("cannot take fewer messages", taken, back)});
        }
        // Tested after the put-back, so giving up leaves no message of this batch leased.
        if (attempt == HAND_OUT_ATTEMPTS) {
            return std::unexpected(
                HandOutFailure{false, "the spool of " + std::string(perch) +
                                          " kept changing while its messages were handed out; " +
                                          messages_text(back->returned) + " put back to pending"});
        }
        // If 10 were handed out and 6 fit, the next round takes at most 6 and measures them again,
        // since the pending messages may have changed. The limit shrinks with each round.
        options.max_messages = fits;
    }
}

// hand_out_and_write, for `perch` named as it is in messages.
std::expected<HandedOut, HandOutFailure> take_and_write(std::string_view perch,
                                                        const TakeLease& take,
                                                        const HandOutOptions& options,
                                                        const HandOutWrite& write,
                                                        const HandOutFit& fit) {
    auto lease = taken_to_fit(perch, take, options, fit);
    if (!lease) return std::unexpected(std::move(lease.error()));
    if (lease->empty()) return HandedOut{};
    const auto count = lease->messages().size();
    // The write comes before the release: if the process dies between the two, the messages are
    // handed out again rather than lost.
    if (auto written = write(lease->messages()); !written) {
        const auto back = lease->put_back();
        return std::unexpected(HandOutFailure{true, put_back_report(written.error(), count, back)});
    }
    HandedOut done{count, {}};
    // A failed release can be called again on the same lease. The first call already marks it
    // settled, so its destructor will not make written messages pending even when all tries fail.
    for (int attempt = 1;; ++attempt) {
        auto release = lease->release();
        if (release) break;
        if (attempt == RELEASE_ATTEMPTS) {
            // Still a success with a note, because HandOutFailure would tell the caller that
            // nothing was written.
            done.not_released = "the " + messages_text(count) +
                                " were written, but their lease could not be released (" +
                                release.error().describe() +
                                "): they will be handed out again once this process has ended";
            break;
        }
    }
    return done;
}

}  // namespace

std::string messages_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " message" : " messages");
}

std::expected<Lease, HandOutFailure> hand_out_to_fit(std::string_view perch, HandOutOptions options,
                                                     const std::filesystem::path& base,
                                                     const HandOutFit& fit) {
    // The lambda passes on the options it is given, not the outer ones, so the smaller
    // max_messages of a later round reaches hand_out.
    const auto take = [&](const HandOutOptions& taken) { return hand_out(perch, taken, base); };
    return taken_to_fit(perch, take, std::move(options), fit);
}

std::expected<Lease, HandOutFailure> hand_out_to_fit(const PerchId& perch, HandOutOptions options,
                                                     const std::filesystem::path& base,
                                                     const HandOutFit& fit) {
    const auto take = [&](const HandOutOptions& taken) { return hand_out(perch, taken, base); };
    // The text form serves only for failure messages; the hand-out itself uses the PerchId
    // captured above.
    return taken_to_fit(perch.view(), take, std::move(options), fit);
}

std::expected<HandedOut, HandOutFailure> hand_out_and_write(std::string_view perch,
                                                            const HandOutOptions& options,
                                                            const std::filesystem::path& base,
                                                            const HandOutWrite& write,
                                                            const HandOutFit& fit) {
    // Capturing by reference is enough, as `take` is called only before this function returns.
    const auto take = [&](const HandOutOptions& taken) { return hand_out(perch, taken, base); };
    return take_and_write(perch, take, options, write, fit);
}

std::expected<HandedOut, HandOutFailure> hand_out_and_write(const PerchId& perch,
                                                            const HandOutOptions& options,
                                                            const std::filesystem::path& base,
                                                            const HandOutWrite& write,
                                                            const HandOutFit& fit) {
    const auto take = [&](const HandOutOptions& taken) { return hand_out(perch, taken, base); };
    return take_and_write(perch.view(), take, options, write, fit);
}

}  // namespace vesk
