#include "cli/drain_command.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/command_support.hpp"
#include "cli/output.hpp"
#include "delivery/hand_out.hpp"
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
    const auto done = hand_out_and_write(
        options.perch, HandOutOptions{scope_of(options.mode), options.lease}, veskery_dir(),
        [&](const std::vector<SpooledMessage>& messages) -> std::expected<void, std::string> {
            pause_if_asked(io, "handed-out");
            if (auto written = write_out(io.out, output_text(messages, options.json)); !written) {
                return std::unexpected(output_failure(written.error()));
            }
            pause_if_asked(io, "written");
            return {};
        });
    if (!done) return fail(io, done.error().message);
    if (!done->not_released.empty()) return fail(io, done->not_released);
    if (done->count == 0) {
        // Nothing handed out: still the empty output ("[]" in JSON), checked.
        if (auto written = write_out(io.out, output_text({}, options.json)); !written) {
            return fail(io, output_failure(written.error()));
        }
    }
    return 0;
}

}  // namespace vesk::cli
