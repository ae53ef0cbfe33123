// The commands about perches and the home: home, idle, echo-check, register,
// info and check-id.
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/escape.hpp"
#include "host/hook_idle.hpp"
#include "live/echo_fire.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {
namespace {

// The longest window echo-check accepts: its nanoseconds must fit the decision's duration.
constexpr auto MAX_WINDOW_SECONDS = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());

// Milliseconds as seconds with three decimals: 12345 -> "12.345".
[[nodiscard]] std::string seconds_text(std::chrono::milliseconds ms) {
    // Takes a time that is not negative: the remainder then has one to three digits, so the fill
    // count below cannot wrap around.
    std::string millis = std::to_string(ms.count() % 1000);
    // Zeros go in front, or 12045 ms would read as 12.45: the remainder 45 becomes "045" and the
    // result "12.045".
    millis.insert(0, 3 - millis.size(), '0');
    return std::to_string(ms.count() / 1000) + '.' + millis;
}

}  // namespace

int home(Streams io, bool json) {
    const auto path = display(ruq_home());
    if (json) return print(io, nlohmann::ordered_json{{"home", path}}.dump() + '\n');
    return print(io, path + '\n');
}

int idle(Streams io, const std::string& perch) {
    // The id is checked before it is used to name anything on disk.
    if (!valid_id(io, perch)) return 1;
    write_more_done_sentinel(perch);
    return 0;
}

int echo_check(Streams io, const std::string& perch, std::uint64_t window_seconds, bool json) {
    if (!valid_id(io, perch)) return 1;
    // Checked while the value is still unsigned, so that neither the cast below nor the later
    // conversion to nanoseconds can overflow. With 64-bit nanoseconds the limit is 9223372036
    // seconds.
    if (window_seconds > MAX_WINDOW_SECONDS) {
        return fail(io,
                    "window too large: at most " + std::to_string(MAX_WINDOW_SECONDS) + " seconds");
    }
    const auto window = std::chrono::seconds(static_cast<std::int64_t>(window_seconds));
    // A look: the home is left as it is.
    const auto sentinel =
        veskery_location() / platform::path_from_utf8(companion_id(perch)) / MORE_DONE_SENTINEL;
    // The sentinel is looked for under the perch's companion id, not in the directory of the perch
    // itself.
    const auto decision = echo_fire_decision(sentinel, window);
    // Null for the other outcomes. It points into decision, which must therefore stay alive as
    // long as fresh is used.
    const auto* fresh = std::get_if<EchoFireDecision::SkipSentinelFresh>(&decision.value);
    // Whole milliseconds, rounded down, in both forms.
    const auto remaining =
        fresh ? std::chrono::duration_cast<std::chrono::milliseconds>(fresh->remaining)
              : std::chrono::milliseconds(0);
    if (json) {
        // Three outcomes from two tests: fire, a fresh sentinel, and otherwise no sentinel.
        const char* name =
            decision.is_fire() ? "Fire" : (fresh ? "SkipSentinelFresh" : "SkipNoSentinel");
        // remaining_seconds is present in every answer and stays null unless a fresh sentinel
        // gives it a number, for example 12345 ms as 12.345.
        nlohmann::ordered_json out = {
            {"perch", perch}, {"decision", name}, {"remaining_seconds", nullptr}};
        if (fresh) out["remaining_seconds"] = static_cast<double>(remaining.count()) / 1000.0;
        return print(io, out.dump() + '\n');
    }
    // Only this outcome carries a time in the text form.
    if (fresh) return print(io, "SkipSentinelFresh remaining=" + seconds_text(remaining) + "s\n");
    return print(io, decision.is_fire() ? "Fire\n" : "SkipNoSentinel\n");
}

int register_perch(Streams io, const RegisterOptions& options) {
    if (!valid_id(io, options.perch)) return 1;
    // Parsed before the disk is touched, so an unknown state leaves neither a directory nor a
    // record behind.
    const auto state = parse_perch_state(options.state);
    if (!state) {
        return fail(io, "unknown state " + json_quoted(options.state) +
                            ": expected listener, capsule, live, psyche, spine, touch or "
                            "working");
    }
    // Without a mode the state's own text is used; without a pid the parent process is recorded,
    // since this command itself ends right after writing.
    const auto record = InfoJson::make(
        options.perch, options.mode.value_or(std::string(json_text(*state))),
        options.pid.value_or(platform::parent_process_id()), options.session, *state, std::nullopt);
    const auto dir = perch_path(options.perch);
    // The directory must exist before the record can be put into it.
    if (auto made = platform::create_directories(dir); !made) {
        return fail(io, "cannot create " + display(dir) + ": " + made.error().message());
    }
    // Readers never see half a record: replaced whole, through a rename.
    const auto target = dir / PERCH_RECORD_FILE;
    if (auto written = replace_file(target, to_json(record)); !written) {
        return fail(io, "cannot write " + display(target) + ": " + written.error().message());
    }
    return 0;
}

int info(Streams io, const std::string& perch) {
    if (!valid_id(io, perch)) return 1;
    // A look: the home is left as it is.
    const auto path = veskery_location() / platform::path_from_utf8(perch) / PERCH_RECORD_FILE;
    const auto text = platform::read_text_file(path);
    if (!text) return fail(io, "cannot read " + display(path) + ": " + text.error().message());
    // The record is parsed and written out again rather than copied through, so a malformed file
    // is reported as an error and the output has the form that to_json gives, whatever the file's
    // layout.
    const auto record = from_json(*text);
    if (!record) return fail(io, "malformed " + display(path) + ": " + record.error());
    return print(io, to_json(*record) + '\n');
}

int check_id(Streams io, const std::string& id) {
    return valid_id(io, id) ? 0 : 1;
}

}  // namespace vesk::cli
