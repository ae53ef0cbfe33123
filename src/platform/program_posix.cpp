// POSIX implementation of platform/program.hpp: posix_spawn with three pipes,
// served by poll until the program has closed its outputs.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/clock.hpp"
#include "platform/posix_fd.hpp"
#include "platform/program.hpp"

namespace vesk::platform {

using posix::Fd;
using posix::last_error;

namespace {

// The pipe ends of one child stream; both close on exec so that only the
// duplicated descriptor reaches the child.
struct Pipe {
    Fd read{-1};
    Fd write{-1};
};

// `pipe2` sets close-on-exec as the pipe is made, so a program started from another thread in
// between cannot inherit an end. On failure `pipe` is left as it was.
std::error_code open_pipe(Pipe& pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return last_error();
    pipe.read.reset(ends[0]);
    pipe.write.reset(ends[1]);
    return {};
}

// Owns the file actions and attributes of one posix_spawn call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    // Not copyable: two copies would destroy the same actions and attributes twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
};

// Kills and reaps a child that is still running when it leaves scope.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Every early return of `run_program` after the spawn relies on this to leave neither a
    // running child nor a zombie. SIGKILL cannot be caught, so the blocking wait ends once the
    // kernel has taken the child down.
    ~Child() {
        // Passing -1 to `kill` would signal every process this one may signal, so a reaped child
        // has to stop here.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The child has been reaped: nothing left to do.
    void reaped() { pid_ = -1; }

  private:
    pid_t pid_;
};

// `poll` reports a pipe as writable when only part of the input fits. A blocking write of the
// whole input would then stall while the child itself waits for its output to be read.
void set_non_blocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

std::expected<ProgramResult, std::error_code> run_program(const std::vector<std::string>& command,
                                                          std::string_view input,
                                                          std::chrono::milliseconds limit) {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    Pipe in_pipe;
    Pipe out_pipe;
    Pipe err_pipe;
    for (Pipe* pipe : {&in_pipe, &out_pipe, &err_pipe}) {
        if (const auto failed = open_pipe(*pipe)) return std::unexpected(failed);
    }
    Pipe* const in = &in_pipe;
    Pipe* const out = &out_pipe;
    Pipe* const err = &err_pipe;

    SpawnSetup setup;
    ::posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
    // A broken pipe and the terminal's signals behave as usual in the child,
    // whatever this process does with them.
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so these have to be set back to their default
    // explicitly.
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
    ::posix_spawnattr_setflags(&setup.attributes,
                               static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));

    // The pointers borrow the strings in `command`, which outlives the call. The spawn does not
    // write through them, so casting away const is harmless; the null entry ends the list.
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // `posix_spawnp` returns the error number instead of setting errno, hence no `last_error`
    // here.
    if (const int failed =
            ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
        failed != 0) {
        return std::unexpected(std::error_code(failed, std::system_category()));
    }
    Child child(pid);
    // The child holds its own duplicates. Were the write ends kept open here, the reads below
    // would never see end of file, even after the child had ended.
    in->read.close();
    out->write.close();
    err->write.close();
    set_non_blocking(in->write.get());
    set_non_blocking(out->read.get());
    set_non_blocking(err->read.get());
    if (input.empty()) in->write.close();

    ProgramResult result;
    // One deadline covers both serving the pipes and waiting for the exit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        // Rebuilt each round, because a stream drops out once it is closed; `count` is between 1
        // and 3.
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        const auto watch = [&](int fd, short events) {
            fds[count] = pollfd{fd, events, 0};
            ++count;
        };
        const bool writing = in->write.get() >= 0;
        if (out_open) watch(out->read.get(), POLLIN);
        if (err_open) watch(err->read.get(), POLLIN);
        if (writing) watch(in->write.get(), POLLOUT);
        // The cast drops fractions: with 0.6 ms left the result is 0, which counts as timed out. A
        // limit of zero therefore fails on the first round.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
        // A remaining time above INT_MAX milliseconds is waited for in several rounds: `poll`
        // returns 0, no entry has events, and the loop works out the time left again.
        const int ready = ::poll(fds.data(), count,
                                 static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Hang-up and error are reported even though they were not asked for; the read or
            // write below then tells what happened.
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            if (fd == in->write.get()) {
                const ssize_t n = ::write(fd, input.data(), input.size());
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // The program stopped reading: the rest of the input is not wanted.
                    in->write.close();
                    continue;
                }
                // A partial write keeps the rest for a later round: if 65536 of 100000 bytes are
                // taken, 34464 remain. After EAGAIN or EINTR nothing is removed and the pipe stays
                // open.
                if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
                if (input.empty()) in->write.close();
                continue;
            }
            char buffer[4096];
            // At most one buffer per stream and round, so a talkative stream cannot starve the
            // others; what is left makes the next `poll` return at once.
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Zero is end of file; any other read error also ends the stream, keeping what was
            // collected so far.
            if (n <= 0) {
                (fd == out->read.get() ? out_open : err_open) = false;
                continue;
            }
            (fd == out->read.get() ? result.output : result.errors)
                .append(buffer, static_cast<std::size_t>(n));
        }
    }
    // A child that closed its outputs may still be reading; this gives it end of file so that it
    // can finish.
    in->write.close();
    // The outputs are closed; the program is ending or has closed them itself.
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, which keeps the deadline in force. Asking before
        // the deadline check lets a child that has just ended still count as a success.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // The id may be reused from now on, so the destructor must not signal it.
            child.reaped();
            result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        if (done < 0 && errno != EINTR) return std::unexpected(last_error());
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        }
        sleep_for(std::chrono::milliseconds(1));
    }
}

namespace {

// A regular file this process may execute.
bool runnable(const std::string& file) {
    struct stat status {};
    // `stat` follows links, so a link to an executable file counts. The regular-file test is
    // needed because directories usually carry execute permission too.
    return ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        const std::string file(name);
        if (runnable(file)) return std::filesystem::path(file);
        return std::nullopt;
    }
    // The search execvp makes: each PATH entry in turn, an empty one being the
    // current directory; without PATH, the system's default.
    const char* search = std::getenv("PATH");
    const std::string_view dirs = search != nullptr ? search : "/bin:/usr/bin";
    std::size_t start = 0;
    // `<=` lets a trailing colon yield its empty entry: for "/bin:" (5 characters) the first round
    // ends at 4, the second starts at 5 and tries the current directory, and 6 stops the loop. An
    // empty PATH likewise gives one round.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string_view dir = dirs.substr(start, end - start);
        std::string file{dir.empty() ? std::string_view(".") : dir};
        file += '/';
        file += name;
        // A match that cannot be run is passed over and the search goes on.
        if (runnable(file)) return std::filesystem::path(std::move(file));
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace vesk::platform
