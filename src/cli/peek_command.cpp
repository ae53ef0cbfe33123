/*
 * Prints the pending messages of one perch as tab-separated lines or as a JSON array. The callback
 * set by add_peek turns the parsed text into a PerchId, and peek builds its whole output in memory
 * before one print call, whose result becomes the exit status.
 */
#include "cli/peek_command.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "perch/home.hpp"
#include "spool/summary.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's arguments and options.
struct PeekArgs {
    std::string perch;
    bool json = false;
};

}  // namespace

int peek(Streams io, const PerchId& perch, bool json) {
    // A look: read-only, so expired messages are left out rather than purged.
    const auto messages = pending_messages(perch, veskery_location());
    if (!messages) return fail(io, messages.error());
    if (json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& m : *messages) {
            // Each inner pair starts with a string, so the JSON library builds an object from the
            // list; ordered_json keeps the keys in this order. Without messages the output is
            // "[]".
            list.push_back({{"id", m.id},
                            {"from_id", m.from_id},
                            {"body", m.body},
                            {"created_at", m.created_at},
                            {"deferred", m.deferred}});
        }
        return print(io, list.dump() + '\n');
    }
    std::string text;
    for (const auto& m : *messages) {
        // Sender and body pass through one_line so that a message stays on one line.
        text += std::to_string(m.id) + '\t' + one_line(m.from_id) + '\t' +
                std::to_string(m.created_at) + '\t' + one_line(m.body) + '\n';
    }
    return print(io, text);
}

void add_peek(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<PeekArgs>();
    add_perch(command, args->perch);
    command.add_flag("--json", args->json, "Print a JSON array of {id, from_id, body, created_at}");
    // The callback runs after add_peek has returned, so it shares ownership of args.
    command.callback([io, &status, args] {
        const auto perch = accept_perch(io, args->perch);
        status = perch ? peek(io, *perch, args->json) : 1;
    });
}

}  // namespace vesk::cli
