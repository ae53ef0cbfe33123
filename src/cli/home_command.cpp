#include "cli/home_command.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/escape.hpp"
#include "cli/output.hpp"
#include "perch/home.hpp"

namespace vesk::cli {
namespace {

// Where the parser puts the command's options.
struct HomeArgs {
    bool json = false;
};

}  // namespace

int home(Streams io, bool json) {
    const auto path = display(ruq_home());
    if (json) return print(io, nlohmann::ordered_json{{"home", path}}.dump() + '\n');
    return print(io, path + '\n');
}

void add_home(CLI::App& command, Streams io, int& status) {
    // Shared with the callback, since the parser fills it only after this function has returned.
    auto args = std::make_shared<HomeArgs>();
    command.add_flag("--json", args->json, "Print {\"home\": PATH}");
    command.callback([io, &status, args] { status = home(io, args->json); });
}

}  // namespace vesk::cli
