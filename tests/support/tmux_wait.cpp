/*
 * Wraps poll_until for tests, turning a timeout into a recorded failure that carries the evidence.
 */
#include "support/tmux_wait.hpp"

#include <gtest/gtest.h>

namespace vesk::testing {

bool wait_until(const std::function<bool()>& done, const std::string& what,
                const TmuxServer& server, std::chrono::milliseconds limit,
                const std::vector<std::filesystem::path>& files) {
    if (poll_until(done, limit)) return true;
    // The screen is captured only after the wait has failed, so the report shows the pane as it
    // stood at the timeout.
    std::string report = "timed out after " + std::to_string(limit.count()) + " ms waiting for " +
                         what + "\npane:\n" + server.screen();
    for (const auto& file : files) {
        report += "\n" + file.filename().string() + ":\n" +
                  platform::read_text_file(file).value_or("(cannot be read)");
    }
    ADD_FAILURE() << report;
    return false;
}

}  // namespace vesk::testing
