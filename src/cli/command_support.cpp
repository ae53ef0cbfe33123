#include "cli/command_support.hpp"

#include <ostream>

#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "common/id_validate.hpp"
#include "common/platform.hpp"
#include "common/veskery.hpp"

namespace vesk::cli {

int fail(Streams io, std::string_view what) {
    io.err << "vesk: " << what << '\n';
    io.err.flush();
    return 1;
}

int fail(Streams io, const SpoolError& error) {
    return fail(io, error.describe());
}

bool valid_id(Streams io, std::string_view id) {
    if (validate_id(id)) return true;
    fail(io,
         "invalid perch id " + json_quoted(id) + ": use 1 to 64 ASCII letters, digits, '-' or '_'");
    return false;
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

std::filesystem::path perch_path(std::string_view id) {
    return perch_dir(id).value();
}

}  // namespace vesk::cli
