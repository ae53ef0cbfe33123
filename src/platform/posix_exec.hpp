// What the POSIX implementation files that start programs share: the
// environment a child gets, the argument arrays of an exec, and the signal
// state a child starts with. Internal to the platform room: not installed.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/terminal_child.hpp"

extern char** environ;

namespace vesk::platform::posix {

// "NAME=value" entries: this process's environment changed by `env`.
inline std::vector<std::string> changed_environment(const std::vector<EnvChange>& env) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        const bool changed = std::any_of(env.begin(), env.end(),
                                         [name](const EnvChange& c) { return c.name == name; });
        if (!changed) entries.emplace_back(text);
    }
    for (const auto& change : env) {
        if (change.value) entries.push_back(change.name + "=" + *change.value);
    }
    return entries;
}

// The null-terminated array of pointers into `texts` that exec takes.
inline std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// In a forked child before its exec: every signal at its default and none
// blocked, whatever the parent had. Async-signal-safe.
inline void reset_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Waits up to `timeout` for the child `pid` to end: its end (reaped; `pid`
// becomes -1), or nothing while it still runs. Fails with the system error (a
// process that is not this process's child: no child process).
inline std::expected<std::optional<ChildEnd>, std::error_code> wait_child(
    pid_t& pid, std::chrono::milliseconds timeout) {
    if (pid <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got < 0 && errno != EINTR)
            return std::unexpected(std::error_code(errno, std::system_category()));
        if (got == pid) {
            pid = -1;
            if (WIFSIGNALED(status)) return ChildEnd{-1, WTERMSIG(status)};
            return ChildEnd{WEXITSTATUS(status), 0};
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(20)));
    }
}

}  // namespace vesk::platform::posix
