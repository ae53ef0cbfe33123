/*
 * Turns environment variables into the home directory and the paths inside it. choose_home decides
 * from the lookup it is given and touches no file; ruq_home feeds it the real environment and
 * makes sure the directory exists. bin_dir and veskery_dir build on ruq_home, and both perch_dir
 * overloads build on veskery_dir, so merely asking for a perch path can create the home and
 * "veskery". veskery_location takes the same choice but skips the creation.
 */
#include "perch/home.hpp"

#include "perch/file_names.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

// A variable that is present, valid UTF-8 and not empty.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// Makes sure `dir` exists: a metadata query, and creation with parents when
// it fails. The stop names the directory before the error.
void ensure_directory(const std::filesystem::path& dir, std::string_view stop_message) {
    if (platform::metadata(dir)) return;
    if (auto created = platform::create_directories(dir); !created) {
        platform::stop_process(stop_message,
                               platform::path_display(dir) + ": " + created.error().message());
    }
}

}  // namespace

std::expected<void, InvalidPerchId> check_path_component(std::string_view id) {
    // The explicit length 4 keeps the NUL in the searched set; a view made from the literal alone
    // would end before it. "a..b" passes, since dots matter only when they are the whole id.
    const bool plain = !id.empty() && id != "." && id != ".." &&
                       id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
    if (!plain) return std::unexpected(InvalidPerchId{std::string(id)});
    return {};
}

std::expected<HomeChoice, HomeFailure> choose_home(const EnvLookup& env, HomeRules rules) {
    // RUQ_HOME is taken as the home itself, with no HOME_DIR_NAME appended, and a relative value
    // is accepted.
    if (auto home = non_empty(env, "RUQ_HOME")) {
        return HomeChoice{platform::path_from_utf8(*home), HomeSource::RuqHome};
    }
    // This and USERPROFILE are consulted under both rule sets, so under Posix rules either one,
    // when set, wins over XDG_DATA_HOME and HOME.
    if (auto local = non_empty(env, "LOCALAPPDATA")) {
        return HomeChoice{platform::path_from_utf8(*local) / HOME_DIR_NAME, HomeSource::Default};
    }
    // An empty USERPROFILE is taken as it is and gives a relative path.
    if (auto profile = env("USERPROFILE")) {
        return HomeChoice{platform::path_from_utf8(*profile) / "AppData" / "Local" / HOME_DIR_NAME,
                          HomeSource::Default};
    }
    if (rules == HomeRules::Windows) {
        return std::unexpected(HomeFailure{"LOCALAPPDATA or USERPROFILE must be set on Windows",
                                           "environment variable not found or not valid Unicode"});
    }
    // A relative value is passed over instead of failing: XDG_DATA_HOME "data" with HOME "/h"
    // gives "/h/.local/share/ruq".
    if (auto data = non_empty(env, "XDG_DATA_HOME")) {
        const auto path = platform::path_from_utf8(*data);
        if (path.is_absolute()) return HomeChoice{path / HOME_DIR_NAME, HomeSource::Default};
    }
    if (auto home = non_empty(env, "HOME")) {
        const auto path = platform::path_from_utf8(*home);
        if (path.is_absolute()) {
            return HomeChoice{path / ".local" / "share" / HOME_DIR_NAME, HomeSource::Default};
        }
    }
    return std::unexpected(HomeFailure{"Failed to find a home directory", "set RUQ_HOME"});
}

HomeRules native_home_rules() {
    return platform::is_windows() ? HomeRules::Windows : HomeRules::Posix;
}

std::filesystem::path ruq_home() {
    auto choice = choose_home(platform::env_var, native_home_rules());
    if (!choice) platform::stop_process(choice.error().message, choice.error().reason);
    // The source only selects the wording here; the directory is created the same way for both.
    ensure_directory(choice->path, choice->source == HomeSource::RuqHome
                                       ? "Failed to create RUQ_HOME directory"
                                       : "Failed to create ruq home directory");
    return std::move(choice->path);
}

std::filesystem::path bin_dir() {
    auto dir = ruq_home() / BIN_DIR_NAME;
    ensure_directory(dir, "Failed to create bin dir");
    return dir;
}

std::filesystem::path veskery_dir() {
    auto dir = ruq_home() / VESKERY_DIR_NAME;
    ensure_directory(dir, "Failed to create veskery directory");
    return dir;
}

std::filesystem::path veskery_location() {
    auto choice = choose_home(platform::env_var, native_home_rules());
    if (!choice) platform::stop_process(choice.error().message, choice.error().reason);
    return std::move(choice->path) / VESKERY_DIR_NAME;
}

std::expected<std::filesystem::path, InvalidPerchId> perch_dir(std::string_view id) {
    // The check must come before veskery_dir(), which creates directories and can stop the
    // process.
    if (auto checked = check_path_component(id); !checked) {
        return std::unexpected(checked.error());
    }
    return veskery_dir() / platform::path_from_utf8(id);
}

std::filesystem::path perch_dir(const PerchId& id) {
    return veskery_dir() / platform::path_from_utf8(id.view());
}

}  // namespace vesk
