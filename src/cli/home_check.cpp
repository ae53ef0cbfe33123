#include "cli/home_check.hpp"

#include "cli/error_line.hpp"
#include "cli/escape.hpp"
#include "perch/home.hpp"
#include "platform/environment.hpp"

namespace vesk::cli {

bool home_is_absolute(Streams io) {
    const auto choice = choose_home(platform::env_var, native_home_rules());
    // No usable location at all is reported by the home's resolution itself.
    if (!choice || choice->source != HomeSource::RuqHome || choice->path.is_absolute()) {
        return true;
    }
    fail(io, "RUQ_HOME must be an absolute path, not " + json_quoted(display(choice->path)) +
                 ": a relative one names another directory from every working directory");
    return false;
}

}  // namespace vesk::cli
