/*
 * Takes messages under a lease, passes them to the callback and settles the lease by the
 * callback's result. The lease is released only after the write, so a process that ends in between
 * leaves the messages leased, not lost.
 */
#include "delivery/hand_out.hpp"

namespace vesk {
namespace {

// The line after a failed write, once the put-back has been tried.
std::string put_back_report(const std::string& failure, std::size_t handed_out,
                            const std::expected<PutBackResult, SpoolError>& back) {
    // A failed put-back carries no counts, so the number handed out is reported instead.
    if (!back) {
        return failure + "; the " + messages_text(handed_out) +
               " could not be put back to pending (" + back.error().describe() +
               "): their lease stays, and they will be handed out again once this process has "
               "ended";
    }
    std::string text = failure + "; " + messages_text(back->returned) + " put back to pending";
    // With 3 handed out, 2 returned and 1 not held, the line names "2 messages" and then "1
    // message".
    if (back->not_held > 0) {
        text += ", " + messages_text(back->not_held) +
                " no longer held by this process (their lease had ended; pending again or "
                "handed out elsewhere)";
    }
    return text;
}

}  // namespace

std::string messages_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " message" : " messages");
}

std::expected<HandedOut, HandOutFailure> hand_out_and_write(std::string_view perch,
                                                            const HandOutOptions& options,
                                                            const std::filesystem::path& base,
                                                            const HandOutWrite& write) {
    auto lease = hand_out(perch, options, base);
    // The false flag tells callers that the output was never tried: the listener ends on it, but
    // backs off after most failed writes.
    if (!lease) return std::unexpected(HandOutFailure{false, lease.error().describe()});
    if (lease->empty()) return HandedOut{};
    const auto count = lease->messages().size();
    if (auto written = write(lease->messages()); !written) {
        // Runs before the report is built, because the report tells what became of the messages.
        const auto back = lease->put_back();
        return std::unexpected(HandOutFailure{true, put_back_report(written.error(), count, back)});
    }
    HandedOut done{count, {}};
    // A failed release still returns success with the count, since the output already has the
    // text; an error would read as unwritten.
    if (auto released = lease->release(); !released) {
        done.not_released = "the " + messages_text(count) +
                            " were written, but their lease could not be released (" +
                            released.error().describe() +
                            "): they will be handed out again once this process has ended";
    }
    return done;
}

}  // namespace vesk
