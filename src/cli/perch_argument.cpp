/*
 * Turns the text of a PERCH argument into a checked PerchId, or reports it and yields nothing. The
 * other functions build on accept_perch, so a rejected id gives the same error line everywhere.
 */
#include "cli/perch_argument.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <utility>

#include "cli/error_line.hpp"
#include "cli/escape.hpp"

namespace vesk::cli {

std::optional<PerchId> accept_perch(Streams io, std::string_view text) {
    auto id = PerchId::parse(text);
    if (id) return std::move(*id);
    // The status from fail is dropped here: callers see the empty result and set their own.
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
    // Shared with the callback, because the parser fills it after this function has returned.
    auto text = std::make_shared<std::string>();
    add_perch(command, *text);
    command.callback([io, &status, text, work] {
        const auto perch = accept_perch(io, *text);
        status = perch ? work(io, *perch) : 1;
    });
}

}  // namespace vesk::cli
