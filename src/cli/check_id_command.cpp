#include "cli/check_id_command.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "cli/perch_argument.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's argument.
struct CheckIdArgs {
    std::string id;
};

}  // namespace

int check_id(Streams io, std::string_view text) {
    return accept_perch(io, text) ? 0 : 1;
}

void add_check_id(CLI::App& command, Streams io, int& status) {
    // Shared with the callback, because parsing fills it after this function has returned; status
    // must outlive the command too.
    auto args = std::make_shared<CheckIdArgs>();
    command.add_option("ID", args->id, "Identifier to check")->required();
    command.callback([io, &status, args] { status = check_id(io, args->id); });
}

}  // namespace vesk::cli
