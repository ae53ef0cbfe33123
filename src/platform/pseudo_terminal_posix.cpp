// POSIX implementation of platform/pseudo_terminal.hpp: posix_openpt, a new
// session with the pseudo-terminal as its controlling terminal, fork and exec.
#include "platform/pseudo_terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "platform/posix_exec.hpp"
#include "platform/posix_fd.hpp"

namespace vesk::platform {

using posix::last_error;
using posix::set_close_on_exec;

struct PseudoTerminal::State {
    posix::Fd master{-1};
    pid_t pid = -1;
};

PseudoTerminal::PseudoTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}
PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept = default;
PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept = default;
PseudoTerminal::~PseudoTerminal() = default;

namespace {

winsize native_size(WindowSize size) {
    winsize native{};
    native.ws_row = size.rows;
    native.ws_col = size.columns;
    return native;
}

}  // namespace

std::expected<PseudoTerminal, std::error_code> PseudoTerminal::adopt(
    const CarriedTerminal& carried) {
    if (carried.master <= STDERR_FILENO || carried.master > INT_MAX)
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const int fd = static_cast<int>(carried.master);
    if (::fcntl(fd, F_GETFD) < 0) return std::unexpected(last_error());
    // Only a master side has a slave to name.
    char name[128];
    if (::ptsname_r(fd, name, sizeof name) != 0)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto state = std::make_unique<State>();
    state->master.reset(fd);  // ours from here on: closed on every failure below
    if (auto closing = set_close_on_exec(fd, true); !closing) {
        return std::unexpected(closing.error());
    }
    if (carried.pid == 0 || carried.pid > static_cast<std::uint32_t>(INT_MAX))
        return std::unexpected(std::make_error_code(std::errc::no_child_process));
    // Asks whether it is this process's child without reaping it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(carried.pid), &info, WEXITED | WNOHANG | WNOWAIT) !=
           0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    state->pid = static_cast<pid_t>(carried.pid);
    return PseudoTerminal(std::move(state));
}

std::expected<PseudoTerminal, std::error_code> PseudoTerminal::start(
    const std::vector<std::string>& command, const std::vector<EnvChange>& env, WindowSize size) {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto state = std::make_unique<State>();
    // Close-on-exec: no other program this process starts holds the master,
    // so closing it here is what hangs the terminal up.
    state->master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (state->master.get() < 0) return std::unexpected(last_error());
    if (::grantpt(state->master.get()) != 0 || ::unlockpt(state->master.get()) != 0) {
        return std::unexpected(last_error());
    }
    char name[128];
    if (const int error = ::ptsname_r(state->master.get(), name, sizeof name); error != 0) {
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    const winsize initial = native_size(size);
    if (::ioctl(state->master.get(), TIOCSWINSZ, &initial) != 0) {
        return std::unexpected(last_error());
    }
    // Opened here, so that a failure is reported before the fork; O_NOCTTY
    // keeps it from becoming this process's controlling terminal.
    posix::Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) return std::unexpected(last_error());

    // Everything the child needs is made before the fork: after it, in a
    // process with threads, the child may only make async-signal-safe calls.
    std::vector<std::string> args = command;
    std::vector<std::string> entries = posix::changed_environment(env);
    const auto argv = posix::pointers(args);
    const auto envp = posix::pointers(entries);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_error());
    posix::Fd report_read(report[0]);
    posix::Fd report_write(report[1]);

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(last_error());
    if (pid == 0) {
        int error = 0;
        if (::setsid() < 0 || ::ioctl(slave.get(), TIOCSCTTY, 0) != 0 ||
            ::dup2(slave.get(), STDIN_FILENO) < 0 || ::dup2(slave.get(), STDOUT_FILENO) < 0 ||
            ::dup2(slave.get(), STDERR_FILENO) < 0) {
            error = errno;
        } else {
            posix::reset_signals();
            ::execvpe(argv[0], argv.data(), envp.data());
            error = errno;
        }
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    state->pid = pid;
    // The child holds the slave now: once it (and what it starts) closes it,
    // reading the master ends.
    (void)slave.close();
    (void)report_write.close();
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        (void)posix::wait_child(state->pid, std::chrono::hours(1));
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    return PseudoTerminal(std::move(state));
}

std::uint32_t PseudoTerminal::pid() const {
    return state_ && state_->pid > 0 ? static_cast<std::uint32_t>(state_->pid) : 0;
}

Stream PseudoTerminal::output() const {
    return {state_ ? state_->master.get() : -1};
}

Stream PseudoTerminal::input() const {
    return output();
}

std::expected<void, std::error_code> PseudoTerminal::resize(WindowSize size) {
    const winsize native = native_size(size);
    if (!state_ || ::ioctl(state_->master.get(), TIOCSWINSZ, &native) != 0) {
        return std::unexpected(state_ ? last_error()
                                      : std::make_error_code(std::errc::bad_file_descriptor));
    }
    return {};
}

std::expected<std::optional<ChildEnd>, std::error_code> PseudoTerminal::wait_for(
    std::chrono::milliseconds timeout) {
    if (!state_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    return posix::wait_child(state_->pid, timeout);
}

void PseudoTerminal::request_end() {
    if (state_ && state_->pid > 0) ::kill(-state_->pid, SIGTERM);
}

void PseudoTerminal::kill() {
    // The program leads its own session and group: the group takes what it started.
    if (state_ && state_->pid > 0) ::kill(-state_->pid, SIGKILL);
}

std::expected<CarriedTerminal, std::error_code> PseudoTerminal::keep_across_exec() {
    if (!state_ || state_->master.get() < 0)
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (auto kept = set_close_on_exec(state_->master.get(), false); !kept) {
        return std::unexpected(kept.error());
    }
    return CarriedTerminal{state_->master.get(), pid()};
}

void PseudoTerminal::close_on_exec() {
    if (state_ && state_->master.get() >= 0) (void)set_close_on_exec(state_->master.get(), true);
}

std::error_code PseudoTerminal::hang_up() {
    if (!state_ || state_->master.get() < 0) return {};
    return state_->master.close();
}

}  // namespace vesk::platform
