// Every operating-system call the library makes. A Windows build swaps the
// implementation file of this header and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk::platform {

// Metadata of a path, links followed.
struct FileMetadata {
    bool is_directory = false;
    std::uintmax_t size = 0;
    // Creation time; absent when the file system does not report one.
    std::optional<std::chrono::system_clock::time_point> birth_time;
    // Time of the last change to the content; absent when not reported.
    std::optional<std::chrono::system_clock::time_point> modified_time;

    bool operator==(const FileMetadata&) const = default;
};

// Local wall-clock date and time with the offset from UTC in seconds east.
struct LocalDateTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..60
    std::int64_t utc_offset_seconds = 0;

    bool operator==(const LocalDateTime&) const = default;
};

// True on Windows, where the home directory follows the Windows rules only.
[[nodiscard]] bool is_windows();

// Value of an environment variable; nothing when it is absent or not valid UTF-8.
// An empty value is returned as the empty text.
[[nodiscard]] std::optional<std::string> env_var(std::string_view name);

// Sets an environment variable of this process; false when the system refuses.
[[nodiscard]] bool set_env_var(std::string_view name, std::string_view value);

// Removes an environment variable of this process; false when the system refuses.
[[nodiscard]] bool unset_env_var(std::string_view name);

// Metadata of `path`, following links; the error when the query fails.
[[nodiscard]] std::expected<FileMetadata, std::error_code> metadata(
    const std::filesystem::path& path);

// The largest file read_text_file reads: far above any record, state file or
// document of the agent host, small enough that a hostile file cannot make a
// reader run out of memory.
inline constexpr std::uintmax_t MAX_TEXT_FILE_BYTES = std::uintmax_t{16} * 1024 * 1024;

// Why read_text_file refused a file it could open (an error_code of its own
// category, compared as `error == ReadRefusal::TooLarge`).
enum class ReadRefusal {
    NotRegularFile = 1,  // a directory, a pipe, a device, a socket
    TooLarge,            // more than MAX_TEXT_FILE_BYTES
};
[[nodiscard]] std::error_code make_error_code(ReadRefusal refusal);

// Whole content of a file, following a link at `path`. Never blocks on the
// file: it is opened without waiting (a FIFO without a writer, a device) and
// must be a regular file of at most MAX_TEXT_FILE_BYTES, or the read fails at
// once with ReadRefusal::NotRegularFile or ReadRefusal::TooLarge; a file that
// grows past the cap while being read fails as TooLarge. Fails with the error
// of the open or a read otherwise and, with std::errc::illegal_byte_sequence,
// on bytes that are not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::error_code> read_text_file(
    const std::filesystem::path& path);

// Creates or truncates `path` and writes all of `bytes`; other processes may
// keep the file open for reading, writing or deletion meanwhile. Follows a
// link at `path`; a file it creates is private (see below). Files in the perch
// directories are written with write_file_no_follow or write_new_file instead.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                              std::string_view bytes);

// Appends all of `bytes` to the end of the file at `path` (links followed),
// creating it private when missing; other processes may keep the file open
// meanwhile. Fails with the error of the open, the write or the close; a
// partly appended tail may remain.
[[nodiscard]] std::expected<void, std::error_code> append_file(const std::filesystem::path& path,
                                                               std::string_view bytes);

// Creates `path` with all missing parents; succeeds when it exists already or
// appears meanwhile. Every directory it creates is private (see below); an
// existing one keeps its access rights. Fails when the path or a parent is not
// a directory, or with the error of a creation.
[[nodiscard]] std::expected<void, std::error_code> create_directories(
    const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file at `to`.
[[nodiscard]] std::expected<void, std::error_code> rename_file(const std::filesystem::path& from,
                                                               const std::filesystem::path& to);

// Copies the file `from` to `to`, replacing a file at `to`.
[[nodiscard]] std::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

// Deletes the file at `path`.
[[nodiscard]] std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

// Canonical absolute form of an existing path (links and relative parts resolved).
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> canonical(
    const std::filesystem::path& path);

// The names of the entries of the directory `path` (never "." or ".."), in no
// particular order. Fails with the error of opening or reading the directory.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> list_directory(
    const std::filesystem::path& path);

// The path as UTF-8 text; nothing when it cannot be represented as valid UTF-8.
[[nodiscard]] std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The path named by UTF-8 text (the inverse of path_to_utf8). Bytes that are
// not UTF-8 are kept: as they are where paths are bytes, as the lone surrogates
// U+DC80..U+DCFF where paths are UTF-16 (Windows); such a path has no UTF-8 form.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// The path as text for messages: its UTF-8 form where it has one, otherwise its
// bytes as path_from_utf8 took them, anything else replaced by U+FFFD.
[[nodiscard]] std::string path_display(const std::filesystem::path& path);

// Current local date and time with the offset from UTC.
[[nodiscard]] LocalDateTime local_now();

// Puts standard input, output and error in binary mode so that bytes pass
// unchanged; Windows text mode writes "\n" as "\r\n" and reads "\r\n" as "\n".
// Nothing to do on POSIX. Call before the first read or write.
void use_binary_stdio();

// Process id of this process's parent.
[[nodiscard]] std::uint32_t parent_process_id();

// Process id of this process.
[[nodiscard]] std::uint32_t current_process_id();

// Absolute path of the running executable (on Linux what /proc/self/exe names,
// on Windows the module file name of the process). Fails with the system error.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> current_executable();

// Gives the file `to` the mode of the file `from` (links followed): on POSIX
// the permission bits, on Windows the read-only attribute, the one mode a
// Windows file has apart from the access rights it inherits from its folder.
// Fails with the error of the query or the change.
[[nodiscard]] std::expected<void, std::error_code> copy_file_mode(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to);

// Atomically exchanges the files at `first` and `second` (both must exist):
// no reader sees either name missing, and afterwards `first` holds what was
// at `second` the instant before. Fails with std::errc::not_supported where
// the system or the file system has no such operation (Windows, some network
// file systems); then nothing was changed.
[[nodiscard]] std::expected<void, std::error_code> exchange_files(
    const std::filesystem::path& first, const std::filesystem::path& second);

// What the system says about a process id right now.
struct ProcessStatus {
    // A process with that id exists and has not ended (a process that has
    // ended but not been waited for yet counts as ended where the system
    // tells them apart: Linux).
    bool running = false;
    // When it started, as an opaque value that stays the same for the life of
    // the process and differs for a later process given the same id (Linux:
    // field 22 of /proc/<pid>/stat, clock ticks since boot; Windows: the
    // creation time in 100 ns units). 0 when unknown or not running.
    std::int64_t started = 0;

    bool operator==(const ProcessStatus&) const = default;
};

// The status of process `pid`. A process that exists but cannot be looked at
// (another user's) is running with an unknown start. Never fails.
[[nodiscard]] ProcessStatus process_status(std::uint32_t pid);

// Writes "<message>: <description>" and a line feed to standard error and ends
// the process with status 1. The only way the library ends the process.
[[noreturn]] void stop_process(std::string_view message, std::string_view description);
[[noreturn]] void stop_process(std::string_view message, const std::error_code& error);

// ---- Private files and link-safe writes ----
//
// Private: on POSIX a directory this module creates gets mode 0700 and a file
// 0600 whatever the umask, so no other local account reads them; existing
// files and directories keep their modes. On Windows new files and directories
// inherit the access rights of their parent, which below the per-user
// application-data folder admit the user alone.
//
// Link-safe: the writes below never follow a symbolic link (or, on Windows, a
// reparse point) at the final component of `path`, so a link planted there
// cannot make them change another file. Links in the directories above are
// followed.

// Creates an empty private file at `path` unless something (a file, a
// directory, a link, dangling or not) is there already, which is left as it
// is. Fails with the error of the creation (missing directory, no access).
[[nodiscard]] std::expected<void, std::error_code> create_private_file(
    const std::filesystem::path& path);

// Makes the file at `path` hold exactly `bytes`. A regular file there with no
// other hard link is truncated and written in place, keeping its creation
// time and mode; anything else that is not a directory (a symbolic link, a
// hard-linked file, a pipe) is removed and replaced by a new private file, so
// whatever it pointed at stays unchanged; a missing file is created private.
// Fails on a directory, and with the error of the open, removal, write or close.
[[nodiscard]] std::expected<void, std::error_code> write_file_no_follow(
    const std::filesystem::path& path, std::string_view bytes);

// Removes the file or link at `path` (never what a link points at), then
// creates `path` exclusively as a new private file and writes all of `bytes`.
// Fails with the error of the removal (a missing file is no error; a directory
// is), of the creation (something appeared there meanwhile), of the write or
// of the close; a partly written file may remain.
[[nodiscard]] std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// Ignores, for the whole process, the signals that end it on a failed write:
// broken pipe (a pipe whose reader has gone) and file-size limit exceeded
// (RLIMIT_FSIZE), so that such a write fails with EPIPE or EFBIG like any
// other instead. Nothing to do on Windows, where such writes fail anyway.
void ignore_write_signals();

// --- Directory watch: waiting for a change without polling ---

// Watches one directory for changes to one entry in it. Owns its system
// resources (an inotify instance on Linux; a directory handle with a pending
// change read on Windows) and releases them when destroyed. Used by one thread.
class DirectoryWatch {
  public:
    // Starts watching `dir` for the entry `name` (one path component) being
    // created, written, truncated, given new attributes or renamed into place;
    // every such change from this call on is seen by wait(). Fails with the
    // system error when `dir` does not exist, is not a directory, or cannot be
    // watched (a limit on watches reached, a file system without notification).
    [[nodiscard]] static std::expected<DirectoryWatch, std::error_code> open(
        const std::filesystem::path& dir, const std::filesystem::path& name);

    DirectoryWatch(DirectoryWatch&& other) noexcept;
    DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
    ~DirectoryWatch();

    // Blocks until the entry changes or `timeout` passes: true for a change,
    // false for the timeout. Also true when the system may have lost changes
    // (its queue overflowed) or the watched directory itself was deleted or
    // moved, after which the watch sees nothing more. Consumes what it reports;
    // changes to other entries are skipped. On POSIX a stop request (see
    // catch_stop_requests) ends it early, as the timeout would; on Windows it
    // runs to its timeout. Fails with the system error (on a moved-from watch:
    // bad_file_descriptor).
    [[nodiscard]] std::expected<bool, std::error_code> wait(std::chrono::milliseconds timeout);

  private:
    struct State;
    explicit DirectoryWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// True when `error`, returned by this module, says that the path or one of
// its parents does not exist (a parent that is a file included).
[[nodiscard]] bool is_not_found(const std::error_code& error);

// Suspends the calling thread for at least `duration`.
void sleep_for(std::chrono::milliseconds duration);

// --- Other processes: running a program, a lock held for life, stop requests ---

// What a program run to its end left: its exit status (-1 when a signal ended
// it) and everything it wrote to standard output and standard error.
struct ProgramResult {
    int exit_status = 0;
    std::string output;
    std::string errors;

    bool operator==(const ProgramResult&) const = default;
};

// Runs the program command[0] (searched for in PATH when it names no
// directory) with the arguments command[1..] passed as they are, never through
// a shell; writes `input` to its standard input and closes it, and collects
// its standard output and error until it ends. The program gets a process
// group of its own, so a Ctrl-C at the terminal reaches the caller alone.
// Fails with std::errc::timed_out when it has not ended within `limit` (it is
// killed then), std::errc::invalid_argument for an empty command, or the
// system error when it cannot be started. A program that cannot be found
// fails as not found (no such file or directory).
[[nodiscard]] std::expected<ProgramResult, std::error_code> run_program(
    const std::vector<std::string>& command, std::string_view input,
    std::chrono::milliseconds limit);

// An exclusive lock on a file, held until this object is destroyed or the
// process ends in any way (the system releases it then, a killed process
// included). Programs this process starts do not inherit it. Move-only.
class ProcessLock {
  public:
    // Opens or creates the private file `path` (never through a link planted
    // there) and takes its lock without waiting. Nothing when another process
    // holds it; fails with the error of the open or of the lock.
    [[nodiscard]] static std::expected<std::optional<ProcessLock>, std::error_code> try_acquire(
        const std::filesystem::path& path);

    ProcessLock(ProcessLock&& other) noexcept;
    ProcessLock& operator=(ProcessLock&& other) noexcept;
    ~ProcessLock();

    // Makes the locked file hold exactly `bytes`, which other processes may
    // read while the lock is held. Fails with the error of the write.
    [[nodiscard]] std::expected<void, std::error_code> write(std::string_view bytes);

  private:
    struct State;
    explicit ProcessLock(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// From this call on, an interrupt or termination request (SIGINT and SIGTERM;
// on Windows Ctrl-C, Ctrl-Break and the console closing) no longer ends the
// process but is remembered for stop_requested(). Blocking calls of this
// module are not cut short by it, except DirectoryWatch::wait on POSIX: a
// caller looks at stop_requested() between bounded waits.
void catch_stop_requests();

// True once a request caught by catch_stop_requests() has arrived.
[[nodiscard]] bool stop_requested();

}  // namespace vesk::platform

template <>
struct std::is_error_code_enum<vesk::platform::ReadRefusal> : std::true_type {};
