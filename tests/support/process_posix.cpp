/*
 * Runs test code in forked children and turns their wait status into plain results. run_watched
 * also carries a text back through a pipe: the parent reads until end of input or the time limit,
 * kills the child in the second case, and reaps it in both.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "support/process.hpp"

namespace vesk::testing {

bool fork_available() {
    return true;
}

long fork_child(const std::function<int()>& child) {
    const pid_t pid = ::fork();
    // Only the low eight bits of the result reach the parent: 256 reads as 0 and -1 as 255.
    if (pid == 0) ::_exit(child());
    return pid;
}

void kill_and_reap_child(long id) {
    ::kill(static_cast<pid_t>(id), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(id), &status, 0);
}

std::optional<int> wait_child(long id, bool block) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs, which does not match its id. The -1
    // below cannot be mistaken for an exit status, as those are 0 to 255.
    if (::waitpid(static_cast<pid_t>(id), &status, block ? 0 : WNOHANG) != id) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool running_as_root() {
    return ::geteuid() == 0;
}

WatchedRun run_watched(const std::function<std::string()>& child,
                       const std::filesystem::path& error_file,
                       std::optional<std::uint32_t> as_user, std::chrono::milliseconds limit) {
    WatchedRun run;
    int fds[2];
    if (::pipe(fds) != 0) return run;
    // A child that stops through exit() flushes what it inherited; flush first.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return run;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Opened before the change of user, so the new user needs no right to the file.
        const int err = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (err >= 0) ::dup2(err, 2);
        std::string result;
        if (as_user && ::geteuid() == 0) {
            // The groups go first and the user last, because after setuid the process may no
            // longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 ||
                ::setuid(*as_user) != 0) {
                result = "skip: cannot become user " + std::to_string(*as_user);
            }
        }
        if (result.empty()) result = child();
        (void)!::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    run.started = true;
    ::close(fds[1]);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    // Taken as hung until end of input shows that the child is done. That depends on the parent
    // having closed its own write end, which would otherwise keep the pipe open.
    run.hung = true;
    while (Clock::now() < deadline) {
        pollfd entry{fds[0], POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives: a
        // limit of 250 ms is noticed at about 300.
        if (::poll(&entry, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        // A child that crashes also closes the pipe, so it ends the loop as not hung, and the wait
        // status below tells how it died.
        if (got <= 0) {
            run.hung = false;
            break;
        }
        run.result.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (run.hung) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

bool make_fifo(const std::filesystem::path& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

}  // namespace vesk::testing
