/*
 * A background thread drains the terminal's output into a mutex-guarded string while the test's
 * own calls type, resize and wait on the same terminal. The first end that exit_within sees is
 * kept, and the destructor kills the program only if none was. The thread is joined before the
 * members it uses go away.
 */
#include "support/persons_terminal.hpp"

#include <gtest/gtest.h>

#include "platform/stream.hpp"

namespace vesk::testing {

using namespace std::chrono_literals;

PersonsTerminal::PersonsTerminal(const std::vector<std::string>& command,
                                 const std::vector<platform::EnvChange>& env) {
    auto started = platform::PseudoTerminal::start(command, env, {24, 80});
    if (!started) {
        ADD_FAILURE() << "cannot start " << command.front() << ": " << started.error().message();
        return;
    }
    // Filled before the thread starts, because the thread dereferences terminal_ without a check.
    terminal_.emplace(std::move(*started));
    reader_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            const auto got = platform::read_some(terminal_->output(), buffer);
            if (!got || *got == 0) return;
            // Locked only after the blocking read returns, so seen() need not wait for a silent
            // program.
            const std::lock_guard lock(mutex_);
            seen_.append(buffer, *got);
        }
    });
}

PersonsTerminal::~PersonsTerminal() {
    if (!terminal_) return;
    if (!end_) {
        terminal_->kill();
        (void)terminal_->wait_for(10s);
    }
    // Once the program and all it started let go of the terminal, the
    // reader's read ends.
    reader_.join();
    (void)terminal_->hang_up();
}

void PersonsTerminal::type(std::string_view keys) {
    ASSERT_TRUE(terminal_.has_value());
    ASSERT_TRUE(platform::write_all(terminal_->input(), keys).has_value());
}

std::string PersonsTerminal::seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
}

std::uint32_t PersonsTerminal::pid() const {
    return terminal_ ? terminal_->pid() : 0;
}

void PersonsTerminal::resize(platform::WindowSize size) {
    ASSERT_TRUE(terminal_.has_value());
    ASSERT_TRUE(terminal_->resize(size).has_value());
}

std::optional<int> PersonsTerminal::exit_within(std::chrono::milliseconds limit) {
    if (!end_ && terminal_) {
        const auto end = terminal_->wait_for(limit);
        // A wait that fails or yields no end leaves end_ empty, so a later call waits again.
        if (end && *end) end_ = **end;
    }
    if (!end_) return std::nullopt;
    // Signal 9 gives -9; exit status 3 gives 3.
    return end_->signal != 0 ? -end_->signal : end_->exit_status;
}

}  // namespace vesk::testing
