/*
 * Carries one message from the command line into a spool. The parser fills a shared SendArgs with
 * raw text, the callback in add_send turns that into checked ids and SendOptions, and send does
 * the work. send looks up both records first, then gets the body, stores the message and only
 * afterwards prints its notes. A note therefore speaks of a message already stored and leaves the
 * exit status at 0.
 */
#include "cli/send_command.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "cli/error_line.hpp"
#include "cli/input.hpp"
#include "cli/perch_argument.hpp"
#include "cli/record_read.hpp"
#include "cli/seconds_option.hpp"
#include "perch/home.hpp"
#include "perch/serving.hpp"
#include "spool/spool.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's arguments and options.
struct SendArgs {
    // Ids and the lifetime stay as typed here; the callback converts them, since it can refuse an
    // id through the exit status.
    std::string to;
    std::string body;
    std::string from;
    std::string ttl;
    bool deferred = false;
    bool require_record = false;
};

}  // namespace

int send(Streams io, const PerchId& to, const SendOptions& options) {
    // Looked at before anything is read or stored, so that a refusal stores nothing.
    const auto recipient_missing = missing_record(veskery_location() / to.str());
    if (recipient_missing && options.require_record) {
        return fail(io, to.str() + " has " + *recipient_missing +
                            " (info.json): nothing sent (--require-record)");
    }
    // Stays empty when there is no sender, so the sender note below is skipped. A sender without a
    // record does not stop the send, even under require_record.
    const auto sender_missing =
        options.from ? missing_record(veskery_location() / options.from->str()) : std::nullopt;
    std::string body;
    // Tests whether a body was given, not whether it has text: an empty body is sent as it is and
    // standard input is left unread.
    if (options.body) {
        body = *options.body;
    } else {
        auto read = read_input(io.in);
        if (!read) return fail(io, "cannot read standard input: " + read.error());
        body = std::move(*read);
    }
    // No sender is the empty text, never a null one: the column takes no NULL.
    const std::string_view from = options.from ? options.from->view() : std::string_view("");
    // `from` only views the text inside `options.from`, so the options must stay alive through
    // this call.
    const auto sent = spool_message_with(
        to, from, body,
        EnqueueOptions{.deferred = options.deferred, .ttl_seconds = options.ttl_seconds},
        veskery_dir());
    if (!sent) return fail(io, sent.error());
    if (recipient_missing) {
        note(io, to.str() + " has " + *recipient_missing +
                     " (info.json): the message is stored and waits until " + to.str() +
                     "'s spool is read; check the id, or refuse such a recipient with "
                     "--require-record");
    }
    // Asked after the store, so it tells how the listener stands once the message is in the spool.
    if (listener_gone(to.str(), veskery_location())) {
        note(io, to.str() +
                     "'s record says a pane listener serves it, but none runs: the "
                     "message is stored and waits until " +
                     to.str() + "'s spool is read");
    }
    if (sender_missing) {
        note(io, "the sender " + options.from->str() + " has " + *sender_missing +
                     " (info.json): a reply waits until " + options.from->str() +
                     "'s spool is read");
    }
    return 0;
}

void add_send(CLI::App& command, Streams io, int& status) {
    // The options write into these fields during parsing, after this function has returned. The
    // callback's copy of the pointer keeps them alive until then; a local struct would be gone.
    auto args = std::make_shared<SendArgs>();
    command.add_option("TO", args->to, "Recipient perch id")->required();
    auto* body = command.add_option(
        "BODY", args->body,
        "Message text; omitted, or '-' before any '--', reads standard input whole");
    auto* from = command.add_option("--from", args->from, "Sender perch id (default: no sender)");
    command.add_flag("--deferred", args->deferred,
                     "Store as deferred (left out by non-deferred drains and counts)");
    command.add_flag("--require-record", args->require_record,
                     "Refuse (exit 1, nothing stored) a recipient without a readable info.json; "
                     "without it such a send stores and prints a note on standard error");
    // The check runs during parsing, so text that is not whole seconds fails before the callback
    // starts.
    auto* ttl = command
                    .add_option("--ttl", args->ttl,
                                "Lifetime: the message expires SECONDS after it was sent "
                                "(default 0: never)")
                    ->check(seconds_check());
    command.footer(
        "A BODY beginning with '-' would be read as an option: put '--' before a text that is\n"
        "not yours, and every option before the '--' (after it, even '-' is sent as it is):\n"
        "  vesk send beta --from alpha -- \"$TEXT\"\n"
        "or send it on standard input:\n"
        "  printf '%s' \"$TEXT\" | vesk send beta --from alpha");
    // `command` and `status` are held by reference and the option pointers belong to `command`, so
    // both must outlive the parse.
    command.callback([io, &status, args, &command, body, from, ttl] {
        const auto to = accept_perch(io, args->to);
        if (!to) {
            status = 1;
            return;
        }
        SendOptions options;
        // An empty --from names no sender, as leaving it out does.
        if (from->count() > 0 && !args->from.empty()) {
            // A sender id that is not accepted ends the command here, rather than sending the
            // message with no sender.
            options.from = accept_perch(io, args->from);
            if (!options.from) {
                status = 1;
                return;
            }
        }
        // The parser keeps a "--" that it met while BODY was still to come
        // among the command's remaining arguments: after it, "-" is a body.
        const auto remaining = command.remaining();
        const bool after_double_dash =
            std::find(remaining.begin(), remaining.end(), "--") != remaining.end();
        // Leaving `options.body` unset is what makes send read standard input. `vesk send beta -`
        // leaves it unset; `vesk send beta -- -` finds the "--" among the remaining arguments and
        // sends a single "-".
        if (body->count() > 0 && (args->body != "-" || after_double_dash)) {
            options.body = args->body;
        }
        options.deferred = args->deferred;
        options.require_record = args->require_record;
        // Dereferenced without a test because seconds_check has already accepted this text.
        // Without --ttl the field keeps its 0, the same as `--ttl 0`.
        if (ttl->count() > 0) options.ttl_seconds = *parse_seconds(args->ttl);
        status = send(io, *to, options);
    });
}

}  // namespace vesk::cli
