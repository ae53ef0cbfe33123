// Child processes killed at chosen moments, for the crash-safety tests: a pipe
// on which children report, forked children killed with SIGKILL, and (on
// x86-64 Linux) a child stepped through its system calls under ptrace and
// killed as it enters one that writes to a file. Windows has no fork:
// killing_unavailable() says so there, and the tests skip.
// (killed_children_posix.cpp or killed_children_win.cpp is built.)
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace vesk::testing {

// Why children cannot be forked and killed here; empty where they can.
std::string killing_unavailable();

// A pipe whose ends close themselves; not ok() where no pipe could be made.
class ReportPipe {
  public:
    ReportPipe();
    ReportPipe(const ReportPipe&) = delete;
    ReportPipe& operator=(const ReportPipe&) = delete;
    ~ReportPipe();

    bool ok() const { return read_ >= 0 && write_ >= 0; }
    int read_end() const { return read_; }
    int write_end() const { return write_; }
    void close_read();
    void close_write();

  private:
    int read_ = -1;
    int write_ = -1;
};

// Runs `body` with the pipe's write end in a forked child, which ends with
// status 0 when `body` returns and never returns into the test. Returns the
// child's id, or -1 when no child could be made.
long spawn_reporter(ReportPipe& pipe, const std::function<void(int fd)>& body);

// Writes `size` bytes in one write; a failure shows in the reader as bytes
// missing. Writes of up to 512 bytes arrive whole.
void write_report(int fd, const void* bytes, std::size_t size);

// Ends a child at once with `status`, running no exit handlers.
[[noreturn]] void exit_child(int status);

// Appends what the read end delivers within `timeout` to `bytes`. Returns
// false once every writer has closed its end.
bool read_reports(int fd, std::string& bytes, std::chrono::milliseconds timeout);

// Kills child `id` with SIGKILL.
void kill_child(long id);

// Waits for child `id` to end and returns its raw wait status.
int reap_child(long id);

// True when a raw wait status says SIGKILL ended the child.
bool killed_by_sigkill(int status);

// A child run under ptrace by run_traced.
struct Traced {
    int calls = 0;          // writing calls the child entered
    bool finished = false;  // it ran to its end (exit status 0) instead of being killed
    std::string error;      // why tracing failed

    bool operator==(const Traced&) const = default;
};

// Runs `body` in a child under ptrace and kills it as it enters its
// `kill_at`-th writing call (write, sync, truncate, unlink, rename), so that
// call never happens; with 0 it runs to the end. A child that fails ends with
// a status other than 0.
Traced run_traced(const std::function<void()>& body, int kill_at);

// Why system calls cannot be traced here; empty when they can.
std::string tracing_unavailable();

}  // namespace vesk::testing
