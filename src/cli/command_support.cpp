/*
 * Supplies the steps commands share between reading their arguments and returning an exit status.
 * Errors go to io.err through fail, whose result of 1 lets a caller report and return in one
 * statement, while results go to io.out through print. An id typed by the user is parsed once by
 * accept_perch and travels on as a PerchId, which perch_path relies on to build a directory
 * without an error path of its own.
 */
#include "cli/command_support.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <system_error>

#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/perch_list.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {
namespace {

// The longest perch record read; a real one is a few hundred bytes.
constexpr std::uintmax_t MAX_RECORD_BYTES = 64 * 1024;

}  // namespace

int fail(Streams io, std::string_view what) {
    io.err << "vesk: " << what << '\n';
    io.err.flush();
    return 1;
}

int fail(Streams io, const SpoolError& error) {
    return fail(io, error.describe());
}

void note(Streams io, std::string_view what) {
    io.err << "vesk: note: " << what << '\n';
    io.err.flush();
}

std::optional<PerchId> accept_perch(Streams io, std::string_view text) {
    auto id = PerchId::parse(text);
    if (id) return std::move(*id);
    fail(io, "invalid perch id " + json_quoted(id.error()) +
                 ": use 1 to 64 ASCII letters, digits, '-' or '_', "
                 "not beginning with '-'");
    return std::nullopt;
}

bool valid_id(Streams io, std::string_view text) {
    return accept_perch(io, text).has_value();
}

CLI::Option* add_perch(CLI::App& command, std::string& text) {
    return command
        .add_option("PERCH", text, "Perch id (1-64 of A-Z a-z 0-9 - _, not starting with -)")
        ->required();
}

void add_perch_command(CLI::App& command, Streams io, int& status,
                       int (*work)(Streams io, const PerchId& perch)) {
    // The option keeps a reference to this string and parsing fills it after this function
    // returns, so the callback's copy of the pointer keeps it alive. status is captured by
    // reference and must outlive the command.
    auto text = std::make_shared<std::string>();
    add_perch(command, *text);
    command.callback([io, &status, text, work] {
        const auto perch = accept_perch(io, *text);
        status = perch ? work(io, *perch) : 1;
    });
}

std::optional<std::int64_t> parse_seconds(std::string_view text) {
    // from_chars alone would accept "-5" and would read "5s" as 5 with text left over; requiring
    // digits throughout turns both away, and a leading space or "+" as well.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits can still overflow: 9223372036854775808 is one above the largest value and comes back
    // as result_out_of_range.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

CLI::Validator seconds_check() {
    return CLI::Validator(
        [](const std::string& text) {
            // CLI11 takes an empty string as acceptance and any other text as the error to show.
            return parse_seconds(text) ? std::string()
                                       : "not a whole number of seconds (0 or more): " + text;
        },
        "SECONDS");
}

std::expected<std::string, std::string> read_input(std::istream& in) {
    std::string text;
    std::array<char, 16384> buffer{};
    // Cleared so that a value left by an earlier call is not reported as the reason this read
    // failed.
    errno = 0;
    for (;;) {
        // istream::read turns a failing read into badbit instead of an exception.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // Appended before the stream state is looked at, since the read that reaches the end comes
        // up short and fails, yet its bytes belong to the input: 40000 bytes arrive as 16384,
        // 16384 and 7232.
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        // Tested ahead of !in, which is true for badbit as well and would return a partial text as
        // if it were complete.
        if (in.bad()) {
            const int error = errno;
            return std::unexpected(error == 0 ? std::string("read error")
                                              : std::generic_category().message(error));
        }
        if (!in) return text;  // end of input
    }
}

int print(Streams io, std::string_view text) {
    if (auto written = write_out(io.out, text); !written) {
        return fail(io, output_failure(written.error()));
    }
    return 0;
}

std::string display(const std::filesystem::path& path) {
    return platform::path_display(path);
}

std::filesystem::path perch_path(const PerchId& id) {
    // A perch id is always one plain path component, so perch_dir cannot refuse it.
    return perch_dir(id.view()).value();
}

std::optional<std::string> missing_record(const std::filesystem::path& perch_dir) {
    const auto path = perch_dir / PERCH_RECORD_FILE;
    const auto metadata = platform::metadata(path);
    if (!metadata) {
        // Only a path that does not exist counts as no record; when the lookup fails for another
        // reason, a record may be there, so it is called unreadable.
        return platform::is_not_found(metadata.error()) ? "no record" : "an unreadable record";
    }
    // Looked at before it is opened: something of no length (a FIFO, a device,
    // an empty file) or far too long is no record, and reading it could block
    // or never end.
    if (metadata->is_directory || metadata->size == 0 || metadata->size > MAX_RECORD_BYTES) {
        return "an unreadable record";
    }
    const auto text = platform::read_text_file(path);
    // Size and kind say nothing of the content, so the record counts as usable only once from_json
    // accepts it.
    if (!text || !from_json(*text)) return "an unreadable record";
    return std::nullopt;
}

bool home_is_absolute(Streams io) {
    const auto choice = choose_home(platform::env_var, native_home_rules());
    // No usable location at all is reported by the home's resolution itself.
    if (!choice || choice->source != HomeSource::RuqHome || choice->path.is_absolute()) {
        return true;
    }
    fail(io, "RUQ_HOME must be an absolute path, not " + json_quoted(display(choice->path)) +
                 ": a relative one names another directory from every working directory");
    return false;
}

std::expected<std::vector<PerchId>, std::string> perch_ids(const std::filesystem::path& base) {
    auto ids = list_perches(base);
    if (!ids) return std::unexpected("cannot list " + display(base) + ": " + ids.error().message());
    // Moved explicitly because *ids is an lvalue, and returning it plainly would copy the whole
    // vector.
    return std::move(*ids);
}

}  // namespace vesk::cli
