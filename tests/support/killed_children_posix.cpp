/*
 * Forks children for tests that kill a process halfway through its work, in two ways. A reporter
 * child writes into a pipe that the parent polls, and is then killed and reaped by its id. A
 * traced child stops at its system calls, so the parent can kill it at a chosen one. A body that
 * returns is followed by _exit, so the child does not flush buffers or run exit handlers inherited
 * from the test.
 */
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/killed_children.hpp"

namespace vesk::testing {

std::string killing_unavailable() {
    return {};
}

ReportPipe::ReportPipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
        read_ = fds[0];
        write_ = fds[1];
    }
}

ReportPipe::~ReportPipe() {
    close_read();
    close_write();
}

void ReportPipe::close_read() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
}

void ReportPipe::close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
}

// The reader sees end of input only when no copy of the write end is open, so the parent must call
// close_write after this fork.
long spawn_reporter(ReportPipe& pipe, const std::function<void(int)>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        pipe.close_read();
        body(pipe.write_end());
        ::_exit(0);
    }
    return pid;
}

void write_report(int fd, const void* bytes, std::size_t size) {
    // A short write cannot happen for so few bytes into a pipe; a failed one
    // shows in the reader as a missing report.
    (void)!::write(fd, bytes, size);
}

void exit_child(int status) {
    ::_exit(status);
}

// True also covers a timeout, with `bytes` unchanged: more may still come. False means end of
// input or a failed read.
bool read_reports(int fd, std::string& bytes, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    bytes.append(buffer, static_cast<std::size_t>(got));
    return true;
}

void kill_child(long id) {
    ::kill(static_cast<pid_t>(id), SIGKILL);
}

int reap_child(long id) {
    int status = 0;
    ::waitpid(static_cast<pid_t>(id), &status, 0);
    return status;
}

// Takes the raw wait status from reap_child, not an exit code: on Linux, death by SIGKILL gives 9,
// while exit code 9 gives 2304 (9 * 256).
bool killed_by_sigkill(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

#if defined(__linux__) && defined(__x86_64__)

namespace {

// System calls that change a file or make it durable: the points between
// which a process can die with its work half done.
bool writes_to_a_file(long call) {
    // Goes by the call number alone, so a write to a pipe or terminal counts as well.
    switch (call) {
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
        case SYS_fsync:
        case SYS_fdatasync:
        case SYS_ftruncate:
        case SYS_unlink:
        case SYS_unlinkat:
        case SYS_rename:
        case SYS_renameat:
        case SYS_renameat2:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The child dies on entry to the chosen call: with `kill_at` 3, two counted calls have run, the
// third has no effect, and `calls` is 3.
Traced run_traced(const std::function<void()>& body, int kill_at) {
    Traced traced;
    const pid_t pid = ::fork();
    if (pid < 0) return {0, false, "fork failed"};
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return {0, false, "ptrace is not permitted here"};
    }
    bool entering = true;
    // Resuming with 0 drops the SIGSTOP that held the child; passing it on would stop the child
    // again.
    long deliver = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver)) != 0) break;
        if (::waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            traced.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!traced.finished)
                traced.error = "the child failed, status " + std::to_string(status);
            return traced;
        }
        deliver = 0;
        // PTRACE_O_TRACESYSGOOD adds 0x80 to the signal of a system call stop, which tells it from
        // a real SIGTRAP.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);  // a signal of the child's own: pass it on
            continue;
        }
        // These stops come in pairs, entry then exit; only the entry is counted, or each call
        // would count twice.
        const bool entry = entering;
        entering = !entering;
        if (!entry) continue;
        user_regs_struct registers{};
        ::ptrace(PTRACE_GETREGS, pid, nullptr, &registers);
        // At entry the kernel has already overwritten rax, so the call number is read from
        // orig_rax.
        if (!writes_to_a_file(static_cast<long>(registers.orig_rax))) continue;
        if (++traced.calls == kill_at) break;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return traced;
}

#else

Traced run_traced(const std::function<void()>&, int) {
    return {0, false, "system calls are traced on x86-64 Linux only"};
}

#endif

std::string tracing_unavailable() {
    // An empty body that runs to its end shows that tracing is permitted.
    const Traced probe = run_traced([] {}, 0);
    return probe.finished ? std::string() : probe.error;
}

}  // namespace vesk::testing
