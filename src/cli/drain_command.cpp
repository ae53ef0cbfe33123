/*
 * Takes pending messages under a lease, writes them, and returns a status that covers the output
 * as well as the spool. add_drain turns the parsed arguments into options, and drain passes a
 * writer to hand_out_and_write, which runs it between taking the messages and releasing the lease.
 * The writer's returned error tells that function the output failed, so the formatting and the
 * checked write both have to happen inside it. An empty hand-out is written separately afterwards.
 */
#include "cli/drain_command.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/error_line.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "cli/seconds_option.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/hand_out.hpp"
#include "spool/spool.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's argument and options.
struct DrainArgs {
    std::string perch;
    bool non_deferred = false;
    bool one = false;
    bool json = false;
    std::string lease;
};

// What the drain prints for `messages`.
std::string output_text(const std::vector<SpooledMessage>& messages, bool json) {
    if (json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& m : messages) {
            list.push_back({{"id", m.id},
                            {"from_id", m.from_id},
                            {"body", m.body},
                            {"created_at", m.created_at},
                            {"deferred", m.deferred},
                            {"text", delivery_text(m.from_id, m.body)}});
        }
        return list.dump() + '\n';
    }
    std::string text;
    // With no messages this leaves the text empty, whereas the JSON branch still gives "[]" and a
    // line feed.
    for (const auto& m : messages) text += delivery_text(m.from_id, m.body) + '\n';
    return text;
}

// Stops here for good when the test knob names `point` (see DRAIN_PAUSE_VARIABLE).
void pause_if_asked(Streams io, std::string_view point) {
    const auto asked = platform::env_var(DRAIN_PAUSE_VARIABLE);
    if (!asked || *asked != point) return;
    io.err << "vesk: paused at " << point << '\n';
    // Flushed before sleeping, so that a process waiting for this line sees it while the drain
    // stands still.
    io.err.flush();
    // The loop starts a new sleep after each hour, so this function never returns once the point
    // has matched; only ending the process gets past it.
    for (;;) platform::sleep_for(std::chrono::hours(1));
}

}  // namespace

std::optional<std::chrono::seconds> parse_lease(std::string_view text) {
    const auto seconds = parse_seconds(text);
    // Zero is refused like text that does not parse: "90" gives 90 seconds, "0" gives nothing.
    if (!seconds || *seconds <= 0) return std::nullopt;
    return std::chrono::seconds(*seconds);
}

int drain(Streams io, const DrainOptions& options) {
    const auto perch = accept_perch(io, options.perch);
    if (!perch) return 1;
    const auto done = hand_out_and_write(
        *perch, HandOutOptions{options.scope, options.lease}, veskery_dir(),
        [&](const std::vector<SpooledMessage>& messages) -> std::expected<void, std::string> {
            pause_if_asked(io, "handed-out");
            if (auto written = write_out(io.out, output_text(messages, options.json)); !written) {
                // Returned rather than reported here, so that the messages can be put back first
                // and the single error line can say what became of them.
                return std::unexpected(output_failure(written.error()));
            }
            pause_if_asked(io, "written");
            return {};
        });
    if (!done) return fail(io, done.error().message);
    // A lease that was not released makes the status 1, even though the messages may already have
    // been written.
    if (!done->not_released.empty()) return fail(io, done->not_released);
    if (done->count == 0) {
        // Nothing handed out: still the empty output ("[]" in JSON), checked,
        // and the test knob's pauses, as for a hand-out with messages.
        pause_if_asked(io, "handed-out");
        if (auto written = write_out(io.out, output_text({}, options.json)); !written) {
            return fail(io, output_failure(written.error()));
        }
        pause_if_asked(io, "written");
    }
    return 0;
}

void add_drain(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<DrainArgs>();
    add_perch(command, args->perch);
    auto* non_deferred =
        command.add_flag("--non-deferred", args->non_deferred, "Leave deferred messages pending");
    auto* one = command.add_flag("--one", args->one, "Drain only the oldest pending message");
    // The parser turns down the two flags together, so the order in which the callback tests them
    // never has to settle a conflict.
    non_deferred->excludes(one);
    command.add_flag("--json", args->json,
                     "Print a JSON array of {id, from_id, body, created_at, deferred, text}, text "
                     "being the delivery text; programs read this form");
    auto* lease =
        command
            .add_option("--lease", args->lease,
                        "How long the messages stay leased to this drain while it writes them, "
                        "in whole seconds (default " +
                            std::to_string(DEFAULT_LEASE_DURATION.count()) +
                            "); once the lease has ended, or the drain has died, the messages "
                            "are handed out again unless the output took them")
            ->check(CLI::Validator(
                [](const std::string& text) {
                    // An empty string means the text is valid; any other string is the parser's
                    // error message.
                    return parse_lease(text)
                               ? std::string()
                               : "not a whole number of seconds of 1 or more: " + text;
                },
                "SECONDS"));
    command.footer(
        "A drain hands over everything it prints: the messages are delivered once written,\n"
        "whether or not the reader takes them all. A consumer that may stop early\n"
        "(`vesk drain me | head -1`) loses the rest; it takes one message at a time,\n"
        "  vesk drain me --one\n"
        "or reads the --json array whole before it acts on any of it.");
    command.callback([io, &status, args, lease] {
        DrainOptions options;
        options.perch = args->perch;
        options.scope = args->one
                            ? DrainScope::One
                            : (args->non_deferred ? DrainScope::NonDeferred : DrainScope::All);
        options.json = args->json;
        // The check above has already accepted this text through parse_lease, so the result holds
        // a value. Without the option the text is empty, and the default lease in DrainOptions
        // stays.
        if (lease->count() > 0) options.lease = *parse_lease(args->lease);
        status = drain(io, options);
    });
}

}  // namespace vesk::cli
