#include "cli/drain_command.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/command_support.hpp"
#include "cli/output.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"

namespace vesk::cli {
namespace {

DrainScope scope_of(DrainMode mode) {
    switch (mode) {
        case DrainMode::NonDeferred:
            return DrainScope::NonDeferred;
        case DrainMode::One:
            return DrainScope::One;
        case DrainMode::All:
            break;
    }
    return DrainScope::All;
}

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
    for (const auto& m : messages) text += delivery_text(m.from_id, m.body) + '\n';
    return text;
}

// Stops here for good when the test knob names `point` (see DRAIN_PAUSE_VARIABLE).
void pause_if_asked(Streams io, std::string_view point) {
    const auto asked = platform::env_var(DRAIN_PAUSE_VARIABLE);
    if (!asked || *asked != point) return;
    io.err << "vesk: paused at " << point << '\n';
    io.err.flush();
    for (;;) platform::sleep_for(std::chrono::hours(1));
}

std::string messages_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " message" : " messages");
}

// The error line's text after a failed write, once the put-back has been tried.
std::string put_back_report(const std::string& failure, std::size_t handed_out,
                            const std::expected<PutBackResult, SpoolError>& back) {
    if (!back) {
        return failure + "; the " + messages_text(handed_out) +
               " could not be put back to pending (" + back.error().describe() +
               "): their lease stays, and they will be handed out again once this process has "
               "ended";
    }
    std::string text = failure + "; " + messages_text(back->returned) + " put back to pending";
    if (back->not_held > 0) {
        text += ", " + messages_text(back->not_held) +
                " no longer held by this drain (their lease had ended; pending again or "
                "handed out elsewhere)";
    }
    return text;
}

}  // namespace

std::optional<std::chrono::seconds> parse_lease(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || value <= 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(value);
}

int drain(Streams io, const DrainOptions& options) {
    if (!valid_id(io, options.perch)) return 1;
    auto lease = hand_out(options.perch, HandOutOptions{scope_of(options.mode), options.lease},
                          veskery_dir());
    if (!lease) return fail(io, lease.error());
    pause_if_asked(io, "handed-out");
    const auto written = write_out(io.out, output_text(lease->messages(), options.json));
    if (!written) {
        const auto back = lease->put_back();
        return fail(
            io, put_back_report(output_failure(written.error()), lease->messages().size(), back));
    }
    pause_if_asked(io, "written");
    if (auto released = lease->release(); !released) {
        return fail(io, "the " + messages_text(lease->messages().size()) +
                            " were written, but their lease could not be released (" +
                            released.error().describe() +
                            "): they will be handed out again once this process has ended");
    }
    return 0;
}

}  // namespace vesk::cli
