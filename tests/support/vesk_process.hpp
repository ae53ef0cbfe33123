// A program (the built vesk tool, usually) started in the background with
// some environment variables set and its standard error in a file, for the
// tests that run the pane listener against a real tmux. POSIX only (fork and
// exec): vesk_process_posix.cpp, and the tests that use it skip on Windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::testing {

class VeskProcess {
  public:
    // Starts `program` with `args` (argv[0] is `program`), the variables of
    // `env` set on top of this process's environment, standard error to
    // `errors` (created or truncated, mode 0600). A child that cannot run the
    // program ends with status 127; one that cannot open `errors` with 126.
    VeskProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string> >& env,
                const std::filesystem::path& errors);
    VeskProcess(const VeskProcess&) = delete;
    VeskProcess& operator=(const VeskProcess&) = delete;
    // Kills the process (SIGKILL) when it still runs and reaps it.
    ~VeskProcess();

    [[nodiscard]] long pid() const { return pid_; }
    // True until the process has been seen to end (by wait) or is gone.
    [[nodiscard]] bool running() const;
    // Sends signal `number`; false when it could not be sent.
    bool signal(int number) const;

    // The exit status (-1 after a signal) once the process ends within
    // `limit`; nothing when it still runs then or cannot be waited for.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit);

  private:
    long pid_ = -1;
    std::optional<int> status_;
};

}  // namespace vesk::testing
