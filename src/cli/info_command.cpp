#include "cli/info_command.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "cli/command_support.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's argument.
struct InfoArgs {
    std::string perch;
};

}  // namespace

int info(Streams io, const PerchId& perch) {
    // A look: the home is left as it is.
    const auto path =
        veskery_location() / platform::path_from_utf8(perch.str()) / PERCH_RECORD_FILE;
    const auto text = platform::read_text_file(path);
    if (!text) return fail(io, "cannot read " + display(path) + ": " + text.error().message());
    const auto record = from_json(*text);
    if (!record) return fail(io, "malformed " + display(path) + ": " + record.error());
    return print(io, to_json(*record) + '\n');
}

void add_info(CLI::App& command, Streams io, int& status) {
    auto args = std::make_shared<InfoArgs>();
    add_perch(command, args->perch);
    command.callback([io, &status, args] {
        const auto perch = accept_perch(io, args->perch);
        status = perch ? info(io, *perch) : 1;
    });
}

}  // namespace vesk::cli
