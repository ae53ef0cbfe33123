/*
 * Carries out the subcommands of the tool on top of the spool, perch-record and echo-fire
 * libraries. A command that takes a perch id passes it through valid_id before anything else, so a
 * rejected id reaches neither the spool nor a path. Library calls that can fail hand back a value
 * or an error; the error goes through fail, which writes one line to err and yields exit status 1.
 * Results are written to out after those calls have succeeded, so a command that fails in one
 * leaves out empty.
 */
#include "cli/commands.hpp"

#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "cli/escape.hpp"
#include "common/file_names.hpp"
#include "common/id_validate.hpp"
#include "common/platform.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/veskery.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "vesk/hook_idle.hpp"

namespace vesk::cli {
namespace {

// Returning the status lets a command report and leave in one statement; valid_id uses only the
// report and drops the status.
int fail(Streams io, std::string_view what) {
    io.err << "vesk: " << what << '\n';
    return 1;
}

int fail(Streams io, const SpoolError& error) {
    return fail(io, error.describe());
}

// Checks a perch id from the command line; reports the rejected id.
bool valid_id(Streams io, std::string_view id) {
    if (validate_id(id)) return true;
    // The rejected id is arbitrary text, so it is quoted and escaped: a line feed in it cannot
    // split the error line.
    fail(io,
         "invalid perch id " + json_quoted(id) + ": use 1 to 64 ASCII letters, digits, '-' or '_'");
    return false;
}

std::string display(const std::filesystem::path& path) {
    return platform::path_display(path);
}

// The perch directory of an id that passed validate_id.
std::filesystem::path perch_path(std::string_view id) {
    // value() throws when perch_dir yields no path, so callers check the perch id first.
    return perch_dir(id).value();
}

std::string read_all(std::istream& in) {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int home(Streams io) {
    io.out << display(ruq_home()) << '\n';
    return 0;
}

int send(Streams io, const SendOptions& options) {
    if (!valid_id(io, options.to)) return 1;
    // An empty sender means none and skips the check. Both ids are checked before the input is
    // read, so a bad one fails at once instead of waiting for the input to end.
    if (!options.from.empty() && !valid_id(io, options.from)) return 1;
    // A missing body and the body "-" both read the input to its end. An empty argument counts as
    // a body and sends empty text without reading. A message that is exactly "-" therefore has to
    // come through the input.
    const std::string body = options.body && *options.body != "-" ? *options.body : read_all(io.in);
    const auto sent = options.deferred
                          ? spool_message_deferred(options.to, options.from, body, veskery_dir())
                          : spool_message(options.to, options.from, body, veskery_dir());
    if (!sent) return fail(io, sent.error());
    return 0;
}

int count(Streams io, const std::string& perch, bool non_deferred) {
    if (!valid_id(io, perch)) return 1;
    const auto counted = non_deferred ? pending_count_non_deferred(perch, veskery_dir())
                                      : pending_count(perch, veskery_dir());
    if (!counted) return fail(io, counted.error());
    io.out << *counted << '\n';
    return 0;
}

int peek(Streams io, const std::string& perch, bool json) {
    if (!valid_id(io, perch)) return 1;
    const auto messages = peek_all(perch, veskery_dir());
    if (!messages) return fail(io, messages.error());
    if (json) {
        // ordered_json keeps the keys in the order written here; plain json would sort them by
        // name.
        auto list = nlohmann::ordered_json::array();
        for (const auto& m : *messages) {
            list.push_back({{"id", m.id},
                            {"from_id", m.from_id},
                            {"body", m.body},
                            {"created_at", m.created_at}});
        }
        io.out << list.dump() << '\n';
        return 0;
    }
    for (const auto& m : *messages) {
        // The sender and body are escaped so that each message stays one line of four
        // tab-separated fields: a body of "a", line feed, "b" prints as a\nb with a literal
        // backslash.
        io.out << m.id << '\t' << one_line(m.from_id) << '\t' << m.created_at << '\t'
               << one_line(m.body) << '\n';
    }
    return 0;
}

int drain(Streams io, const std::string& perch, DrainMode mode, bool json) {
    if (!valid_id(io, perch)) return 1;
    std::vector<std::string> texts;
    if (mode == DrainMode::One) {
        // The result has two layers: the outer one tells whether the call failed, the inner one
        // whether there was a message. With none, texts stays empty and the status is still 0,
        // printing "[]" in JSON and nothing otherwise.
        auto one = drain_one(perch, veskery_dir());
        if (!one) return fail(io, one.error());
        if (*one) texts.push_back(std::move(**one));
    } else {
        auto all = mode == DrainMode::All ? drain_all(perch, veskery_dir())
                                          : drain_non_deferred(perch, veskery_dir());
        if (!all) return fail(io, all.error());
        texts = std::move(*all);
    }
    if (json) {
        io.out << nlohmann::json(texts).dump() << '\n';
        return 0;
    }
    // Unlike in peek the texts go out unescaped, so one message may span several lines; only the
    // JSON form keeps the borders between messages.
    for (const auto& text : texts) io.out << text << '\n';
    return 0;
}

int mark(Streams io, const std::string& perch, const std::vector<std::int64_t>& ids) {
    if (!valid_id(io, perch)) return 1;
    const auto marked = mark_delivered(perch, std::span<const std::int64_t>(ids), veskery_dir());
    if (!marked) return fail(io, marked.error());
    return 0;
}

int idle(Streams io, const std::string& perch) {
    if (!valid_id(io, perch)) return 1;
    write_more_done_sentinel(perch);
    return 0;
}

int echo_check(Streams io, const std::string& perch, std::uint64_t window_seconds) {
    if (!valid_id(io, perch)) return 1;
    // With 64-bit nanoseconds the limit is 9223372036 seconds. A larger window would overflow when
    // converted to nanoseconds, and checking before the cast below also keeps the unsigned value
    // within the signed range.
    constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
    if (window_seconds > kMaxSeconds) {
        return fail(io, "window too large: at most " + std::to_string(kMaxSeconds) + " seconds");
    }
    const auto window = std::chrono::seconds(static_cast<std::int64_t>(window_seconds));
    const auto sentinel = perch_path(companion_id(perch)) / MORE_DONE_SENTINEL;
    const auto decision = echo_fire_decision(sentinel, window);
    if (const auto* fresh = std::get_if<EchoFireDecision::SkipSentinelFresh>(&decision.value)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fresh->remaining);
        const auto whole = ms.count() / 1000;
        const auto fraction = ms.count() % 1000;
        // Pads the fraction to three digits: 12045 ms gives whole 12 and fraction 45, which
        // becomes "045" and prints as 12.045s. Without the padding it would read 12.45.
        std::string millis = std::to_string(fraction);
        millis.insert(0, 3 - millis.size(), '0');
        io.out << "SkipSentinelFresh remaining=" << whole << '.' << millis << "s\n";
        return 0;
    }
    io.out << decision << '\n';
    return 0;
}

int register_perch(Streams io, const RegisterOptions& options) {
    if (!valid_id(io, options.perch)) return 1;
    // The state is parsed before the directory is made, so an unknown state leaves nothing behind.
    const auto state = parse_perch_state(options.state);
    if (!state) {
        return fail(io, "unknown state " + json_quoted(options.state) +
                            ": expected listener, capsule, live, psyche, spine, touch or "
                            "working");
    }
    // The mode falls back to the state's own text. The process id falls back to the parent's,
    // since this process ends with the command and its own id would soon name nothing.
    const auto record = InfoJson::make(
        options.perch, options.mode.value_or(std::string(json_text(*state))),
        options.pid.value_or(platform::parent_process_id()), options.session, *state, std::nullopt);
    const auto dir = perch_path(options.perch);
    if (auto made = platform::create_directories(dir); !made) {
        return fail(io, "cannot create " + display(dir) + ": " + made.error().message());
    }
    // Readers never see half a record: write beside it, then rename over it.
    const auto target = dir / PERCH_RECORD_FILE;
    // The temporary file lies in the same directory, so the rename stays within one file system. A
    // failed write leaves an earlier record as it was.
    const auto temporary = dir / (std::string(PERCH_RECORD_FILE) + ".tmp");
    if (auto written = platform::write_file(temporary, to_json(record)); !written) {
        return fail(io, "cannot write " + display(temporary) + ": " + written.error().message());
    }
    if (auto renamed = platform::rename_file(temporary, target); !renamed) {
        return fail(io, "cannot write " + display(target) + ": " + renamed.error().message());
    }
    return 0;
}

int info(Streams io, const std::string& perch) {
    if (!valid_id(io, perch)) return 1;
    const auto path = perch_path(perch) / PERCH_RECORD_FILE;
    const auto text = platform::read_text_file(path);
    if (!text) return fail(io, "cannot read " + display(path) + ": " + text.error().message());
    // The record is parsed and written out anew, so a malformed file is reported instead of
    // echoed, and the output has the library's layout rather than the file's.
    const auto record = from_json(*text);
    if (!record) return fail(io, "malformed " + display(path) + ": " + record.error());
    io.out << to_json(*record) << '\n';
    return 0;
}

int check_id(Streams io, const std::string& id) {
    return valid_id(io, id) ? 0 : 1;
}

}  // namespace vesk::cli
