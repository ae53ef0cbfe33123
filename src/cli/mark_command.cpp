/*
 * Marks chosen messages of one perch as delivered and tells the caller which ids were not pending.
 * Each id is checked as text while the arguments are parsed, so one malformed id stops the command
 * before the spool is touched. The callback then converts the ids and passes them to the spool in
 * a single call, and the answer is compared with the request to find those left over.
 */
#include "cli/mark_command.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/error_line.hpp"
#include "cli/perch_argument.hpp"
#include "perch/home.hpp"
#include "spool/mark.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's arguments.
struct MarkArgs {
    std::string perch;
    std::vector<std::string> ids;
};

// The id text as a message id: decimal, optionally negative, within 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_message_id(std::string_view text) {
    std::int64_t value = 0;
    // from_chars stops at the first character that does not fit, so "12x" yields 12 with the end
    // pointer at x; the pointer test rejects it. Empty text and values beyond 64 bits are rejected
    // through the error code.
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

int mark(Streams io, const PerchId& perch, const std::vector<std::int64_t>& ids) {
    // Marks only what exists: a perch without a spool has nothing pending and
    // gets neither a spool nor a directory.
    const auto marked =
        mark_pending_delivered(perch, std::span<const std::int64_t>(ids), veskery_location());
    if (!marked) return fail(io, marked.error());
    std::string not_pending;
    std::vector<std::int64_t> reported;
    for (const std::int64_t id : ids) {
        if (std::find(marked->begin(), marked->end(), id) != marked->end()) continue;
        // An id given twice is named once: for 7 7 9 with only 9 marked, the list is " 7".
        if (std::find(reported.begin(), reported.end(), id) != reported.end()) continue;
        reported.push_back(id);
        not_pending += ' ' + std::to_string(id);
    }
    if (reported.empty()) return 0;
    // The result of fail is dropped because this outcome has a status of its own, distinct from an
    // error.
    fail(io,
         "not pending (unknown, delivered already or expired), left as they were:" + not_pending);
    return MARK_NOT_PENDING;
}

void add_mark(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<MarkArgs>();
    add_perch(command, args->perch);
    command.add_option("ID", args->ids, "Message ids as peek lists them")
        ->required()
        ->check(CLI::Validator(
            [](const std::string& text) {
                // To CLI11 an empty string means the value is accepted; other text is the
                // complaint.
                return parse_message_id(text) ? std::string()
                                              : "not a message id (a 64-bit integer): " + text;
            },
            "ID"));
    command.footer(
        "Exit status: 0 when every id was pending and is now delivered; 3 when some were\n"
        "not (unknown, delivered already or expired): they are named on standard error and\n"
        "the pending ones are marked; 1 on an error, with nothing marked.");
    command.callback([io, &status, args] {
        const auto perch = accept_perch(io, args->perch);
        if (!perch) {
            status = 1;
            return;
        }
        std::vector<std::int64_t> ids;
        // Dereferencing without a test relies on the validator above having accepted the same text
        // with the same function.
        for (const auto& text : args->ids) ids.push_back(*parse_message_id(text));
        status = mark(io, *perch, ids);
    });
}

}  // namespace vesk::cli
