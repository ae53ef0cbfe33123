// The bounded wait of the tests against a real tmux: it fails the test with
// what the pane shows, so that a hang says where it stood.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/tmux_server.hpp"

namespace vesk::testing {

// Waits until `done` holds (true). When it does not within `limit`, adds a
// test failure naming `what`, with the screen of `server`'s pane and the
// content of each of `files` (a listener's standard error, say), and returns
// false.
bool wait_until(const std::function<bool()>& done, const std::string& what,
                const TmuxServer& server,
                std::chrono::milliseconds limit = std::chrono::milliseconds(30000),
                const std::vector<std::filesystem::path>& files = {});

}  // namespace vesk::testing
