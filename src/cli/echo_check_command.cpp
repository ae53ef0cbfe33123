/*
 * Reports whether an echo may fire, judged from the age of a marker file kept by the perch's
 * companion. The callback checks the perch id, then echo_check bounds the window, builds the
 * marker's path and asks echo_fire_decision. The answer is one of three cases, and only the fresh
 * one carries a remaining time, which both output forms take from the same millisecond value.
 */
#include "cli/echo_check_command.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "cli/error_line.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "cli/seconds_option.hpp"
#include "live/echo_fire.hpp"
#include "perch/companion.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's argument and options.
struct EchoCheckArgs {
    std::string perch;
    // A quarter of an hour, used when --window is not given; capture_default_str shows it in the
    // help.
    std::uint64_t window = 900;
    bool json = false;
};

// The longest window echo-check accepts: its nanoseconds must fit the decision's duration.
constexpr auto MAX_WINDOW_SECONDS = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());

// Milliseconds as seconds with three decimals: 12345 -> "12.345".
[[nodiscard]] std::string seconds_text(std::chrono::milliseconds ms) {
    std::string millis = std::to_string(ms.count() % 1000);
    // Pads the fraction to three digits: 12005 leaves "5", which becomes "005" and gives "12.005".
    // The argument must not be negative, since a minus sign would take up a digit's place and the
    // padding length is unsigned.
    millis.insert(0, 3 - millis.size(), '0');
    return std::to_string(ms.count() / 1000) + '.' + millis;
}

}  // namespace

int echo_check(Streams io, const PerchId& perch, std::uint64_t window_seconds, bool json) {
    // Has to come before the conversion to a signed count below. With 64-bit nanoseconds the limit
    // is 9223372036 seconds, so 9223372037 is refused instead of overflowing later.
    if (window_seconds > MAX_WINDOW_SECONDS) {
        return fail(io,
                    "window too large: at most " + std::to_string(MAX_WINDOW_SECONDS) + " seconds");
    }
    const auto window = std::chrono::seconds(static_cast<std::int64_t>(window_seconds));
    // A look: the home is left as it is.
    const auto sentinel = veskery_location() /
                          platform::path_from_utf8(companion_id(perch.view())) / MORE_DONE_SENTINEL;
    const auto decision = echo_fire_decision(sentinel, window);
    // Null unless the marker is fresh. It points into the decision, which therefore has to outlive
    // it.
    const auto* fresh = std::get_if<EchoFireDecision::SkipSentinelFresh>(&decision.value);
    // Whole milliseconds, rounded down, in both forms.
    const auto remaining =
        fresh ? std::chrono::duration_cast<std::chrono::milliseconds>(fresh->remaining)
              : std::chrono::milliseconds(0);
    if (json) {
        const char* name =
            decision.is_fire() ? "Fire" : (fresh ? "SkipSentinelFresh" : "SkipNoSentinel");
        nlohmann::ordered_json out = {
            {"perch", perch.str()}, {"decision", name}, {"remaining_seconds", nullptr}};
        // A fresh marker with 0 milliseconds left gives 0.0, not null, so readers can still tell
        // it from the other two decisions; 1500 gives 1.5.
        if (fresh) out["remaining_seconds"] = static_cast<double>(remaining.count()) / 1000.0;
        return print(io, out.dump() + '\n');
    }
    if (fresh) return print(io, "SkipSentinelFresh remaining=" + seconds_text(remaining) + "s\n");
    return print(io, decision.is_fire() ? "Fire\n" : "SkipNoSentinel\n");
}

void add_echo_check(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<EchoCheckArgs>();
    add_perch(command, args->perch);
    // Checked as text: a negative number would otherwise wrap round to a huge one.
    command.add_option("--window", args->window, "Window in whole seconds")
        ->capture_default_str()
        ->check(seconds_check());
    command.add_flag("--json", args->json,
                     "Print {\"perch\", \"decision\", \"remaining_seconds\"} (null unless "
                     "SkipSentinelFresh)");
    command.callback([io, &status, args] {
        const auto perch = accept_perch(io, args->perch);
        // A refused id adds no line here, because accept_perch was given the streams to report it.
        status = perch ? echo_check(io, *perch, args->window, args->json) : 1;
    });
}

}  // namespace vesk::cli
