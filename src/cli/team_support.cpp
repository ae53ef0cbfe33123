/*
 * Helps commands that start live wrappers: it finds the executable and environment to start one
 * with, polls a perch until a wrapper serves it, and words the errors for an unknown perch or a
 * wrapper that did not appear. Nothing is kept between calls. A false from wait_for_wrapper is
 * meant to be followed by wrapper_did_not_start on the same directory.
 */
#include "cli/team_support.hpp"

#include <algorithm>

#include "cli/perch_scan.hpp"
#include "cli/suggest.hpp"
#include "delivery/command_multiplexer.hpp"
#include "live/live_files.hpp"
#include "perch/file_names.hpp"
#include "perch/serving.hpp"
#include "perch/worker.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {
namespace {

// How often the wait for a wrapper looks at its lock.
constexpr std::chrono::milliseconds WRAPPER_LOOK{50};

// The variable that names the home.
constexpr std::string_view HOME_VARIABLE = "RUQ_HOME";

}  // namespace

std::string unknown_perch(const PerchId& perch, const std::filesystem::path& base) {
    std::string text = "no perch " + perch.str();
    if (const auto ids = perch_ids(base)) {
        std::vector<std::string_view> names;
        // These views point into `ids`, which must stay alive until the nearest one is copied into
        // the returned text.
        for (const auto& id : *ids) names.push_back(id.view());
        if (const auto nearest = nearest_word(perch.view(), names)) {
            return text + "; did you mean \"" + std::string(*nearest) + "\"?";
        }
    }
    return text + " (vesk list lists them)";
}

// A file that cannot be read and one that does not parse both give nothing, so a caller cannot
// tell them apart.
std::optional<InfoJson> record_at(const std::filesystem::path& dir) {
    const auto text = platform::read_text_file(dir / PERCH_RECORD_FILE);
    if (!text) return std::nullopt;
    auto record = from_json(*text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

bool in_multiplexer() {
    const auto value = platform::env_var(MULTIPLEXER_SERVER_VARIABLE);
    // A variable that is set but empty counts as being outside the multiplexer.
    return value && !value->empty();
}

std::vector<std::pair<std::string, std::string>> wrapper_environment() {
    std::vector<std::pair<std::string, std::string>> env;
    // With the variable unset or empty the list stays empty, so no empty home is handed on.
    if (auto home = platform::env_var(HOME_VARIABLE); home && !home->empty()) {
        env.emplace_back(std::string(HOME_VARIABLE), std::move(*home));
    }
    return env;
}

std::expected<std::string, std::string> vesk_executable() {
    const auto exe = platform::current_executable();
    if (!exe) return std::unexpected("cannot find the vesk executable: " + exe.error().message());
    auto text = platform::path_to_utf8(*exe);
    if (!text) return std::unexpected("the path of the vesk executable is not UTF-8");
    return std::move(*text);
}

// Looks before it checks the time, so a limit of 0 still gets one look and a wrapper that appears
// during the last sleep is found. The wait can therefore run past the limit by about one sleep.
// The steady clock keeps changes of the system time out of it.
bool wait_for_wrapper(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A failed look counts as "not yet" and is tried again until the limit. Servers of another
        // kind do not end the wait.
        if (const auto servers = perch_servers(dir)) {
            if (std::ranges::any_of(*servers, [](const PerchServer& server) {
                    return server.kind == ServerKind::LiveWrapper;
                })) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        platform::sleep_for(WRAPPER_LOOK);
    }
}

std::string wrapper_did_not_start(const PerchId& perch, const std::filesystem::path& dir,
                                  std::string_view window) {
    // Names the constant, not a measured time, so the text holds only if the caller waited with
    // WRAPPER_START_LIMIT. The division drops fractions: 1500 would show as 1 s.
    std::string text = "no live wrapper serves " + perch.str() + " " +
                       std::to_string(WRAPPER_START_LIMIT.count() / 1000) + " s after window " +
                       std::string(window) + " opened for it";
    const auto log = platform::read_text_file(dir / LIVE_LOG_FILE);
    // `last` views the text in `log`, so it is copied while `log` is alive. A log that cannot be
    // read and one without a last line both lead to the general hint.
    const auto last = log ? last_line(*log) : std::string_view();
    if (!last.empty()) return text + "; its live.log ends: " + std::string(last);
    return text + " (a wrapper that cannot start closes its window)";
}

}  // namespace vesk::cli
