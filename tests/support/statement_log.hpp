// The SQL statements this process runs, seen through SQLite's trace hook:
// while a StatementLog exists, every connection opened in the process reports
// each statement it starts and its own closing to the log. Tests use it to
// look at the statements the library really runs, and to act at a chosen
// moment between two steps of an operation.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::testing {

// One log at a time per process: SQLite's hook for new connections carries no
// context, so the log in force is found through a single registration.
class StatementLog {
  public:
    // Starts logging on every connection opened from now on; connections open
    // already are not seen.
    StatementLog();
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;
    // Stops the hook for new connections; connections still open keep
    // reporting to nothing.
    ~StatementLog();

    // The texts of the statements started since the last call (as prepared,
    // parameters unexpanded), in order, each text once; empties the log.
    [[nodiscard]] std::vector<std::string> take();

    // Runs `action` once, on the calling thread of the next connection close
    // (after that connection's last statement, before it lets go of the
    // file). Connections that `action` opens and closes do not trigger it.
    void on_next_close(std::function<void()> action);

    // Called by the trace hook.
    void statement_started(const char* sql);
    void connection_closing();

  private:
    std::mutex mutex_;
    std::vector<std::string> statements_;
    std::function<void()> on_close_;
};

}  // namespace vesk::testing
