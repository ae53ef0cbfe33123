// Where everything lives: the suite's home directory, its bin directory and
// the perch directories below "veskery". The environment is read afresh on
// every call; nothing is cached.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "perch/perch_id.hpp"

namespace vesk {

// A perch id that cannot be used as one plain path component.
struct InvalidPerchId {
    std::string id;

    bool operator==(const InvalidPerchId&) const = default;
};

// Succeeds when `id` is one plain path component: not empty, not "." or "..",
// and holding no "/", "\", ":" or NUL character (":" would name a drive or
// stream on Windows). Fails with the id otherwise.
[[nodiscard]] std::expected<void, InvalidPerchId> check_path_component(std::string_view id);

// Which default-location rules apply: the Windows ones, or those followed by
// the XDG_DATA_HOME and HOME fallbacks of other systems.
enum class HomeRules { Windows, Posix };

// Where a chosen home directory came from; decides the stop message when it
// cannot be created.
enum class HomeSource { RuqHome, Default };

struct HomeChoice {
    std::filesystem::path path;
    HomeSource source = HomeSource::Default;

    bool operator==(const HomeChoice&) const = default;
};

// Why no home directory could be chosen: the stop message and its reason.
struct HomeFailure {
    std::string message;
    std::string reason;

    bool operator==(const HomeFailure&) const = default;
};

// Reads one environment variable: nothing when absent or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The home directory the environment names under `rules`; touches no file.
// Fails when no rule gives a location.
[[nodiscard]] std::expected<HomeChoice, HomeFailure> choose_home(const EnvLookup& env,
                                                                 HomeRules rules);

// The rules of the system this library was built for.
[[nodiscard]] HomeRules native_home_rules();

// The home directory, created with its parents if missing. Stops the process
// (platform::stop_process) when no location is usable or the directory cannot
// be created; the line then names the directory: "vesk: Failed to create
// RUQ_HOME directory: <path>: <error>". So do bin_dir and veskery_dir.
std::filesystem::path ruq_home();

// The home's "bin" directory, created if missing; stops the process when it cannot be.
std::filesystem::path bin_dir();

// The home's "veskery" directory, created if missing; stops the process when it cannot be.
std::filesystem::path veskery_dir();

// Where the home's "veskery" directory is, as the environment names it,
// creating nothing: for looks that must leave a fresh home as it is. Stops the
// process, as ruq_home does, only when no location is named at all.
[[nodiscard]] std::filesystem::path veskery_location();

// The perch directory of `id` ("veskery" joined with the id), not created.
// Creates "veskery" first (see veskery_dir). Fails with the id, touching
// nothing, when the id is not one plain path component.
[[nodiscard]] std::expected<std::filesystem::path, InvalidPerchId> perch_dir(std::string_view id);

// perch_dir for a PerchId, which is always one plain path component: the same
// path, never a failure, and the id is not checked again.
[[nodiscard]] std::filesystem::path perch_dir(const PerchId& id);

}  // namespace vesk
