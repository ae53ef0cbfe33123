#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace vesk::testing {

bool fork_available() {
    return true;
}

long fork_child(const std::function<int()>& child) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    return pid;
}

void kill_child(long id) {
    ::kill(static_cast<pid_t>(id), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(id), &status, 0);
}

std::optional<int> wait_child(long id, bool block) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(id), &status, block ? 0 : WNOHANG) != id) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vesk::testing
