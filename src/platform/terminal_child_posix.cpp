/*
 * Starts a program in a process group of its own on the current terminal, hands it the foreground,
 * and signals that whole group to end it. start() forks and learns over a pipe whether the exec
 * worked; the object then holds just the process id, through which wait_for, request_end and kill
 * act. The foreground does not return by itself: after the child has ended, the caller uses
 * take_terminal_back(). The process can also exec a successor, which keeps its children and can
 * pick one up again with adopt(). A hang-up is kept as a flag for the caller to poll.
 */
#include "platform/terminal_child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/posix_exec.hpp"

namespace vesk::platform {

using posix::changed_environment;
using posix::pointers;

namespace {

// Takes the value instead of reading errno, so that callers can save errno before clean-up calls
// such as close() change it.
std::error_code errno_error(int value) {
    return {value, std::system_category()};
}

// Set by the SIGHUP handler; read by hangup_requested().
volatile std::sig_atomic_t hangup_seen = 0;

extern "C" void on_hangup(int) {
    hangup_seen = 1;
}

}  // namespace

bool is_hangup(const ChildEnd& end) {
    return end.signal == SIGHUP;
}

struct TerminalChild::State {
    pid_t pid = -1;
};

TerminalChild::TerminalChild(State* state) : state_(state) {}

TerminalChild::TerminalChild(TerminalChild&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

TerminalChild& TerminalChild::operator=(TerminalChild&& other) noexcept {
    if (this != &other) {
        delete state_;
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

TerminalChild::~TerminalChild() {
    delete state_;
}

// Returns only after the exec has succeeded or failed, so a missing program is reported here and
// not as an exit status from wait_for.
std::expected<TerminalChild, std::error_code> TerminalChild::start(
    const std::vector<std::string>& command, const std::vector<EnvChange>& env) {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Everything the child needs is made before the fork: after it, in a
    // process with threads, the child may only make async-signal-safe calls.
    std::vector<std::string> args = command;
    std::vector<std::string> entries = changed_environment(env);
    const auto argv = pointers(args);
    const auto envp = pointers(entries);
    // The child reports a failed exec through this pipe, closed by a good one.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
    const bool on_terminal = ::isatty(STDIN_FILENO) == 1;

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(errno_error(error));
    }
    if (pid == 0) {
        ::close(report[0]);
        ::setpgid(0, 0);
        struct sigaction action {};
        // Once in its new group the child is in the background, where tcsetpgrp raises SIGTTOU,
        // which by default stops the caller.
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTTOU, &action, nullptr);
        if (on_terminal) ::tcsetpgrp(STDIN_FILENO, ::getpid());
        // Has to follow tcsetpgrp, which needs SIGTTOU ignored, and precede the exec, because
        // ignored signals stay ignored in the new program.
        posix::reset_signals();
        ::execvpe(argv[0], argv.data(), envp.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    // Both sides set the group and the foreground, so that whichever runs
    // first, the child never reads the terminal from the background.
    ::setpgid(pid, pid);
    if (on_terminal) {
        // If the child has already taken the foreground, this process is in the background; with
        // SIGTTOU blocked, tcsetpgrp goes through instead of stopping it.
        sigset_t ttou;
        sigset_t saved;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        ::pthread_sigmask(SIG_BLOCK, &ttou, &saved);
        ::tcsetpgrp(STDIN_FILENO, pid);
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    // The parent's write end must be closed by now, or the read would never see the end of the
    // pipe. No bytes means the exec closed the child's end; a full int is the errno of the failed
    // exec, such as ENOENT.
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        // Reaps the failed child so that no zombie remains. It had been given the foreground,
        // which is then taken back.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        take_terminal_back();
        return std::unexpected(errno_error(error));
    }
    return TerminalChild(new State{pid});
}

// `pid` is not checked here; if it is not a child of this process, wait_for reports that.
TerminalChild TerminalChild::adopt(std::uint32_t pid) {
    return TerminalChild(new State{static_cast<pid_t>(pid)});
}

std::uint32_t TerminalChild::pid() const {
    return state_ != nullptr ? static_cast<std::uint32_t>(state_->pid) : 0;
}

std::expected<std::optional<ChildEnd>, std::error_code> TerminalChild::wait_for(
    std::chrono::milliseconds timeout) {
    if (state_ == nullptr)
        return std::unexpected(std::make_error_code(std::errc::no_child_process));
    return posix::wait_child(state_->pid, timeout);
}

void TerminalChild::request_end() {
    // A negative id addresses the group, which start() gave the child's own id: for pid 4242 this
    // is kill(-4242). The guard matters because 0 would signal this process's own group and the
    // default -1 would become process 1.
    if (state_ != nullptr && state_->pid > 0) ::kill(-state_->pid, SIGTERM);
}

void TerminalChild::kill() {
    if (state_ != nullptr && state_->pid > 0) ::kill(-state_->pid, SIGKILL);
}

void take_terminal_back() {
    if (::isatty(STDIN_FILENO) != 1) return;
    sigset_t ttou;
    sigset_t saved;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &saved);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Unlike start(), this uses execve, which does not search PATH, so command[0] must be a path.
// Caught signals fall back to their defaults in the successor while ignored ones stay ignored, so
// it has to call catch_hangup() itself.
std::error_code replace_process(const std::vector<std::string>& command,
                                const std::vector<EnvChange>& env) {
    if (command.empty()) return std::make_error_code(std::errc::invalid_argument);
    std::vector<std::string> args = command;
    std::vector<std::string> entries = changed_environment(env);
    const auto argv = pointers(args);
    const auto envp = pointers(entries);
    ::execve(argv[0], argv.data(), envp.data());
    return errno_error(errno);
}

bool replacement_keeps_children() {
    return true;
}

// Replaces any SIGHUP handler set earlier, including that of catch_hangup_as_stop(): the last call
// decides which flag a hang-up sets.
void catch_hangup() {
    struct sigaction action {};
    action.sa_handler = on_hangup;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &action, nullptr);
}

bool hangup_requested() {
    return hangup_seen != 0;
}

}  // namespace vesk::platform
