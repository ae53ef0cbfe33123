// The send command: one message into a perch's spool, with a note when the
// recipient or the sender has no record (a mistyped id is the usual cause).
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "delivery/served.hpp"
#include "perch/home.hpp"
#include "spool/spool.hpp"

namespace vesk::cli {

int send(Streams io, const SendOptions& options) {
    if (!valid_id(io, options.to)) return 1;
    if (!options.from.empty() && !valid_id(io, options.from)) return 1;
    // Looked at before anything is read or stored, so that a refusal stores nothing.
    const auto recipient_missing = missing_record(veskery_location() / options.to);
    if (recipient_missing && options.require_record) {
        return fail(io, options.to + " has " + *recipient_missing +
                            " (info.json): nothing sent (--require-record)");
    }
    const auto sender_missing =
        options.from.empty() ? std::nullopt : missing_record(veskery_location() / options.from);
    std::string body;
    if (options.body) {
        body = *options.body;
    } else {
        auto read = read_input(io.in);
        if (!read) return fail(io, "cannot read standard input: " + read.error());
        body = std::move(*read);
    }
    const auto sent = spool_message_with(
        options.to, options.from, body,
        EnqueueOptions{.deferred = options.deferred, .ttl_seconds = options.ttl_seconds},
        veskery_dir());
    if (!sent) return fail(io, sent.error());
    if (recipient_missing) {
        note(io, options.to + " has " + *recipient_missing +
                     " (info.json): the message is stored and waits until " + options.to +
                     "'s spool is read; check the id, or refuse such a recipient with "
                     "--require-record");
    }
    if (listener_gone(options.to, veskery_location())) {
        note(io, options.to +
                     "'s record says a pane listener serves it, but none runs: the "
                     "message is stored and waits until " +
                     options.to + "'s spool is read");
    }
    if (sender_missing) {
        note(io, "the sender " + options.from + " has " + *sender_missing +
                     " (info.json): a reply waits until " + options.from + "'s spool is read");
    }
    return 0;
}

}  // namespace vesk::cli
