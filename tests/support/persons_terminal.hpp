// A program (the live wrapper) run on a pseudo-terminal that the test holds
// the other side of, as a person's terminal: what the person types goes in
// there, and what they would see is collected by a thread. POSIX only.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pseudo_terminal.hpp"

namespace vesk::testing {

class PersonsTerminal {
  public:
    // Starts `command` with `env` on a new 24 x 80 terminal; a start that
    // fails is a test failure, and the object then holds nothing.
    PersonsTerminal(const std::vector<std::string>& command,
                    const std::vector<platform::EnvChange>& env);
    PersonsTerminal(const PersonsTerminal&) = delete;
    PersonsTerminal& operator=(const PersonsTerminal&) = delete;
    // Kills the program when it still runs, then closes the terminal.
    ~PersonsTerminal();

    // Types `keys` (a test failure when the write fails).
    void type(std::string_view keys);
    // Everything the program wrote to its terminal so far.
    [[nodiscard]] std::string seen();
    [[nodiscard]] std::uint32_t pid() const;
    void resize(platform::WindowSize size);
    // The exit status (minus the signal after one) once the program has
    // ended within `limit`.
    [[nodiscard]] std::optional<int> exit_within(std::chrono::milliseconds limit);

  private:
    std::optional<platform::PseudoTerminal> terminal_;
    std::optional<platform::ChildEnd> end_;
    std::thread reader_;
    std::mutex mutex_;
    std::string seen_;
};

}  // namespace vesk::testing
