// POSIX (Linux) implementation of the platform module.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace vesk::platform {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Closes a file descriptor when it leaves scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Takes `fd` in place of the descriptor held so far, which is closed.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the error of close itself.
    std::error_code close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

  private:
    int fd_;
};

// Access rights of what this module creates: the owner alone.
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;

// Writes all of `bytes` to `fd`, then closes it and reports the first error.
std::expected<void, std::error_code> write_all_and_close(Fd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (const auto ec = fd.close()) return std::unexpected(ec);
    return {};
}

}  // namespace

bool is_windows() {
    return false;
}

std::optional<std::string> env_var(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool set_env_var(std::string_view name, std::string_view value) {
    return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unset_env_var(std::string_view name) {
    return ::unsetenv(std::string(name).c_str()) == 0;
}

std::expected<FileMetadata, std::error_code> metadata(const std::filesystem::path& path) {
    struct statx info {};
    const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_BTIME | STATX_MTIME;
    if (::statx(AT_FDCWD, path.c_str(), 0, mask, &info) != 0) {
        return std::unexpected(last_error());
    }
    FileMetadata result;
    result.is_directory = S_ISDIR(info.stx_mode);
    result.size = static_cast<std::uintmax_t>(info.stx_size);
    if ((info.stx_mask & STATX_BTIME) != 0) {
        const auto since_epoch = std::chrono::seconds(info.stx_btime.tv_sec) +
                                 std::chrono::nanoseconds(info.stx_btime.tv_nsec);
        result.birth_time = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    }
    if ((info.stx_mask & STATX_MTIME) != 0) {
        const auto since_epoch = std::chrono::seconds(info.stx_mtime.tv_sec) +
                                 std::chrono::nanoseconds(info.stx_mtime.tv_nsec);
        result.modified_time = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    }
    return result;
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait;
    // for a regular file it changes nothing. O_NOCTTY: a terminal named here
    // never becomes ours.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(last_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(make_error_code(ReadRefusal::NotRegularFile));
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > MAX_TEXT_FILE_BYTES) {
        return std::unexpected(make_error_code(ReadRefusal::TooLarge));
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        // The file grew while being read: the cap holds for what is read too.
        if (content.size() > MAX_TEXT_FILE_BYTES) {
            return std::unexpected(make_error_code(ReadRefusal::TooLarge));
        }
    }
    if (!is_valid_utf8(content)) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return content;
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PRIVATE_FILE_MODE));
    if (fd.get() < 0) return std::unexpected(last_error());
    return write_all_and_close(fd, bytes);
}

std::expected<void, std::error_code> append_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE));
    if (fd.get() < 0) return std::unexpected(last_error());
    return write_all_and_close(fd, bytes);
}

std::expected<void, std::error_code> rename_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path& path) {
    std::error_code ec;
    auto result = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec);
    return result;
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (!is_valid_utf8(native)) return std::nullopt;
    return native;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string path_display(const std::filesystem::path& path) {
    return path.native();
}

LocalDateTime local_now() {
    ::tzset();  // follow a TZ change made since the last call
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    LocalDateTime result;
    result.year = local.tm_year + 1900;
    result.month = local.tm_mon + 1;
    result.day = local.tm_mday;
    result.hour = local.tm_hour;
    result.minute = local.tm_min;
    result.second = local.tm_sec;
    result.utc_offset_seconds = static_cast<std::int64_t>(local.tm_gmtoff);
    return result;
}

void use_binary_stdio() {}

std::uint32_t parent_process_id() {
    return static_cast<std::uint32_t>(::getppid());
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::expected<std::filesystem::path, std::error_code> current_executable() {
    std::string name(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", name.data(), name.size());
        if (n < 0) return std::unexpected(last_error());
        // A result that fills the buffer may have been cut short.
        if (static_cast<std::size_t>(n) < name.size()) {
            name.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(name);
        }
        name.resize(name.size() * 2);
    }
}

std::expected<void, std::error_code> copy_file_mode(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0) return std::unexpected(last_error());
    if (::chmod(to.c_str(), info.st_mode & 07777) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> exchange_files(const std::filesystem::path& first,
                                                    const std::filesystem::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
        return {};
    }
    // Kernels and file systems without the exchange say so in these ways.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        return std::unexpected(std::make_error_code(std::errc::not_supported));
    }
    return std::unexpected(last_error());
}

namespace {

// The text of /proc/<pid>/stat, or nothing when it cannot be read.
std::optional<std::string> read_proc_stat(std::uint32_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    // The line is well below 1 KiB: a command name of at most 16 bytes and
    // some fifty numbers.
    std::string text(4096, '\0');
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used == text.size()) break;
    }
    text.resize(used);
    return text;
}

// The status from the text of /proc/<pid>/stat. The command name in
// parentheses may hold anything, spaces and parentheses included, so the
// fields are counted from the last ')': the state (field 3) first, the start
// time (field 22) twentieth.
ProcessStatus parse_proc_stat(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return {true, 0};
    std::string_view rest = text.substr(close + 1);
    ProcessStatus status{true, 0};
    for (int field = 3; field <= 22; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return status;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        rest.remove_prefix(end);
        // Z: ended, not yet waited for; X: being removed.
        if (field == 3 && (value == "Z" || value == "X")) return {false, 0};
        if (field == 22) {
            std::int64_t started = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), started);
            if (parsed.ec == std::errc() && parsed.ptr == value.data() + value.size()) {
                status.started = started;
            }
        }
    }
    return status;
}

}  // namespace

ProcessStatus process_status(std::uint32_t pid) {
    // 0 and ids beyond pid_t would name a process group or nothing.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return {};
    if (const auto text = read_proc_stat(pid)) return parse_proc_stat(*text);
    // No /proc entry: asking the process itself tells whether it exists.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return {true, 0};
    return {};
}

void stop_process(std::string_view message, std::string_view description) {
    std::string line;
    line.reserve(message.size() + description.size() + 3);
    line.append(message).append(": ").append(description).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

// ---- Private files and link-safe writes ----

namespace {

// The error of the last failed call in the generic category, as
// std::filesystem reports directory creation.
std::error_code generic_error() {
    return {errno, std::generic_category()};
}

// Makes one directory private to its owner. mkdir's mode can only lose bits to
// the umask, never gain group or other ones; a umask that takes owner bits
// too is undone on the directory itself, opened without following a link.
std::error_code make_private_directory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), PRIVATE_DIRECTORY_MODE) != 0) {
        const std::error_code error = generic_error();
        // It exists already, or another process made it meanwhile.
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
        if (error == std::errc::file_exists) {
            return std::make_error_code(std::errc::not_a_directory);
        }
        return error;
    }
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return generic_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return generic_error();
    if ((info.st_mode & 0777) != PRIVATE_DIRECTORY_MODE &&
        ::fchmod(fd.get(), PRIVATE_DIRECTORY_MODE) != 0) {
        return generic_error();
    }
    if (fd.close()) return generic_error();  // close leaves errno set
    return {};
}

}  // namespace

std::expected<void, std::error_code> create_directories(const std::filesystem::path& path) {
    if (path.empty()) {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Walk up to the nearest directory that exists, then create downwards.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path dir = path;;) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return std::unexpected(std::make_error_code(std::errc::not_a_directory));
            }
            break;
        }
        if (errno != ENOENT) return std::unexpected(generic_error());
        missing.push_back(dir);
        std::filesystem::path parent = dir.parent_path();
        // A relative path ends at the working directory, an absolute one at the root.
        if (parent.empty() || parent == dir) break;
        dir = std::move(parent);
    }
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        if (const auto error = make_private_directory(*dir)) return std::unexpected(error);
    }
    return {};
}

std::expected<void, std::error_code> create_private_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 PRIVATE_FILE_MODE));
    if (fd.get() < 0) {
        if (errno == EEXIST) return {};
        return std::unexpected(last_error());
    }
    if (const auto ec = fd.close()) return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> write_file_no_follow(const std::filesystem::path& path,
                                                          std::string_view bytes) {
    // O_NOFOLLOW refuses a final link (ELOOP); O_NONBLOCK keeps a planted pipe
    // without a reader from blocking the open (ENXIO). Neither is written into.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 PRIVATE_FILE_MODE));
    if (fd.get() < 0) {
        if (errno != ELOOP && errno != ENXIO) return std::unexpected(last_error());
        return write_new_file(path, bytes);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    // A second hard link would let the truncation reach another name's file.
    if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
        if (const auto ec = fd.close()) return std::unexpected(ec);
        return write_new_file(path, bytes);
    }
    // Truncated in place, not replaced: the file keeps its creation time.
    if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(last_error());
    return write_all_and_close(fd, bytes);
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 PRIVATE_FILE_MODE));
    if (fd.get() < 0) return std::unexpected(last_error());
    return write_all_and_close(fd, bytes);
}

void ignore_write_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

// --- Directory watch: waiting for a change without polling ---

namespace {

// What the watch asks inotify for: the entry's changes and the directory's end.
constexpr std::uint32_t WATCH_EVENTS = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                                       IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Events after which the watch can no longer be trusted to see everything.
constexpr std::uint32_t WATCH_LOST =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

struct DirectoryWatch::State {
    int fd = -1;  // inotify instance, non-blocking
    std::string name;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (fd >= 0) ::close(fd);
    }

    // Reads every queued event; true when one concerns the entry or says
    // that events were lost.
    std::expected<bool, std::error_code> take_events() const {
        alignas(inotify_event) char buffer[4096];
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
                return std::unexpected(last_error());
            }
            if (n == 0) return changed;
            for (ssize_t at = 0; at < n;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                const char* event_name = buffer + at + sizeof event;
                if ((event.mask & WATCH_LOST) != 0) changed = true;
                if (event.len > 0 &&
                    std::string_view(event_name, ::strnlen(event_name, event.len)) == name) {
                    changed = true;
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

std::expected<DirectoryWatch, std::error_code> DirectoryWatch::open(
    const std::filesystem::path& dir, const std::filesystem::path& name) {
    auto state = std::make_unique<State>();
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->fd < 0) return std::unexpected(last_error());
    if (::inotify_add_watch(state->fd, dir.c_str(), WATCH_EVENTS) < 0) {
        return std::unexpected(last_error());
    }
    state->name = name.native();
    return DirectoryWatch(std::move(state));
}

std::expected<bool, std::error_code> DirectoryWatch::wait(std::chrono::milliseconds timeout) {
    if (!state_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto changed = state_->take_events();
        if (!changed || *changed) return changed;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return false;
        pollfd ready{state_->fd, POLLIN, 0};
        const auto wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
        if (::poll(&ready, 1, wait_ms) < 0) {
            if (errno != EINTR) return std::unexpected(last_error());
            if (stop_requested()) return false;
        }
    }
}

bool is_not_found(const std::error_code& error) {
    const bool ours =
        error.category() == std::system_category() || error.category() == std::generic_category();
    return ours && (error.value() == ENOENT || error.value() == ENOTDIR);
}

void sleep_for(std::chrono::milliseconds duration) {
    if (duration <= std::chrono::milliseconds::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec left{static_cast<std::time_t>(seconds.count()),
                  static_cast<long>((duration - seconds).count()) * 1'000'000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// --- Other processes: running a program, a lock held for life, stop requests ---

namespace {

// The pipe ends of one child stream; both close on exec so that only the
// duplicated descriptor reaches the child.
struct Pipe {
    Fd read{-1};
    Fd write{-1};
};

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
    ~Child() {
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
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
    ::posix_spawnattr_setflags(&setup.attributes,
                               static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));

    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int failed =
            ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
        failed != 0) {
        return std::unexpected(std::error_code(failed, std::system_category()));
    }
    Child child(pid);
    in->read.close();
    out->write.close();
    err->write.close();
    set_non_blocking(in->write.get());
    set_non_blocking(out->read.get());
    set_non_blocking(err->read.get());
    if (input.empty()) in->write.close();

    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
        const int ready = ::poll(fds.data(), count,
                                 static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            if (fd == in->write.get()) {
                const ssize_t n = ::write(fd, input.data(), input.size());
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // The program stopped reading: the rest of the input is not wanted.
                    in->write.close();
                    continue;
                }
                if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
                if (input.empty()) in->write.close();
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                (fd == out->read.get() ? out_open : err_open) = false;
                continue;
            }
            (fd == out->read.get() ? result.output : result.errors)
                .append(buffer, static_cast<std::size_t>(n));
        }
    }
    in->write.close();
    // The outputs are closed; the program is ending or has closed them itself.
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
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

struct ProcessLock::State {
    Fd fd{-1};
};

ProcessLock::ProcessLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProcessLock::ProcessLock(ProcessLock&& other) noexcept = default;
ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept = default;
ProcessLock::~ProcessLock() = default;  // closing the descriptor releases the lock

std::expected<std::optional<ProcessLock>, std::error_code> ProcessLock::try_acquire(
    const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    state->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                           PRIVATE_FILE_MODE));
    if (state->fd.get() < 0) return std::unexpected(last_error());
    struct stat info {};
    if (::fstat(state->fd.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    while (::flock(state->fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<ProcessLock>();
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return std::optional<ProcessLock>(ProcessLock(std::move(state)));
}

std::expected<void, std::error_code> ProcessLock::write(std::string_view bytes) {
    if (!state_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const int fd = state_->fd.get();
    if (::ftruncate(fd, 0) != 0) return std::unexpected(last_error());
    off_t at = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return {};
}

namespace {

// Set by the signal handler; read by stop_requested().
volatile std::sig_atomic_t stop_signal_seen = 0;

extern "C" void remember_stop_request(int) {
    stop_signal_seen = 1;
}

}  // namespace

void catch_stop_requests() {
    struct sigaction action {};
    action.sa_handler = remember_stop_request;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() {
    return stop_signal_seen != 0;
}

}  // namespace vesk::platform
