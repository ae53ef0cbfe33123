// Byte streams a relay moves data between: a descriptor (POSIX) or handle
// (Windows) read in pieces, written whole, and waited on together with a wake
// that another thread or a signal handler can trigger.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk::platform {

// A stream this process holds open: a file descriptor on POSIX, a HANDLE on
// Windows. The value does not own it.
struct Stream {
    std::intptr_t native = -1;

    bool operator==(const Stream&) const = default;
};

// This process's standard input and output.
[[nodiscard]] Stream standard_input();
[[nodiscard]] Stream standard_output();

// Reads what `stream` has, up to buffer.size() bytes, waiting until there is
// something: the count read, 0 at the end of the stream (POSIX: also EIO,
// which a pseudo-terminal's master gives once its last slave is closed).
// Fails with the system error.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_some(Stream stream,
                                                                    std::span<char> buffer);

// Writes all of `bytes` to `stream`, retrying short writes. Fails with the
// system error of the first failed write; bytes before it were written.
[[nodiscard]] std::expected<void, std::error_code> write_all(Stream stream, std::string_view bytes);

// Something to wait for besides the streams: wake() makes the next (or the
// current) wait_readable return, from any thread or a signal handler.
// Move-only; closes what it holds.
class Wake {
  public:
    // Fails with the system error when the pipe cannot be made.
    [[nodiscard]] static std::expected<Wake, std::error_code> create();
    Wake(Wake&& other) noexcept;
    Wake& operator=(Wake&& other) noexcept;
    ~Wake();

    // Async-signal-safe; a wake already pending is kept as one.
    void wake() const;
    // Takes a pending wake: true when there was one.
    bool take() const;
    // True while a wake is pending; leaves it pending.
    [[nodiscard]] bool pending() const;
    // What wait_readable waits on for this wake.
    [[nodiscard]] Stream stream() const;

  private:
    Wake(std::intptr_t read_end, std::intptr_t write_end);
    std::intptr_t read_end_ = -1;
    std::intptr_t write_end_ = -1;
};

// Waits until one of `streams` can be read without blocking (or is at its
// end), or `timeout` passed (nothing: no limit). Whether each is ready, in the
// order given; all false after the timeout. A signal ends the wait early with
// all false. Fails with the system error; on Windows, where anonymous pipes
// and consoles cannot be waited on together, with "not supported".
[[nodiscard]] std::expected<std::vector<bool>, std::error_code> wait_readable(
    std::span<const Stream> streams, std::optional<std::chrono::milliseconds> timeout);

}  // namespace vesk::platform
