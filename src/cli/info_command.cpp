#include "cli/info_command.hpp"

#include <string>

#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "cli/perch_argument.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {

int info(Streams io, const PerchId& perch) {
    // A look: the home is left as it is.
    const auto path =
        veskery_location() / platform::path_from_utf8(perch.str()) / PERCH_RECORD_FILE;
    const auto text = platform::read_text_file(path);
    if (!text) return fail(io, "cannot read " + display(path) + ": " + text.error().message());
    // Parsing is the check: text that is not a record ends here, before any of it is printed.
    const auto record = from_json(*text);
    if (!record) return fail(io, "malformed " + display(path) + ": " + record.error());
    return print(io, to_json(*record) + '\n');
}

void add_info(CLI::App& command, Streams io, int& status) {
    add_perch_command(command, io, status, info);
}

}  // namespace vesk::cli
