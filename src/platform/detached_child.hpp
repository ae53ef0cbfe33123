// A program started to outlive this process, apart from it, that hears from
// it through one pipe: the wake hook's watcher, which settles what the hook
// handed out once the hook has ended.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk::platform {

// The child, and the write end of its pipe. Destroying the object closes the
// pipe (the child then reads its end) and leaves the child running; nothing
// waits for it. Move-only.
class DetachedChild {
  public:
    // Starts the program at the path command[0] (not searched for) with
    // command[1..] and this process's environment, in the current directory.
    // Its standard input is the read end of a pipe whose write end this
    // object holds, its standard output and error the null device, and it
    // inherits no other descriptor or handle of this process (so it never
    // holds open a stream that another process waits to see closed). POSIX:
    // in a session of its own, every signal at its default, and not this
    // process's child (started through an intermediate process that ends at
    // once), so that a signal to this process's group or session does not
    // reach it and nothing is left to wait for. Windows: a detached process in
    // a process group of its own. Returns once the program runs; fails with
    // the system error of the start (a program that cannot be run: its exec
    // error, e.g. no such file or directory).
    [[nodiscard]] static std::expected<DetachedChild, std::error_code> start(
        const std::vector<std::string>& command);

    DetachedChild(DetachedChild&& other) noexcept;
    DetachedChild& operator=(DetachedChild&& other) noexcept;
    DetachedChild(const DetachedChild&) = delete;
    DetachedChild& operator=(const DetachedChild&) = delete;
    ~DetachedChild();

    [[nodiscard]] std::uint32_t pid() const { return pid_; }

    // Writes all of `bytes` to the pipe, retrying short writes. Fails with the
    // system error (a child that has ended: broken pipe, where the write
    // signals are ignored, platform/signals.hpp; a closed pipe: bad
    // descriptor); bytes before the failure were written.
    [[nodiscard]] std::expected<void, std::error_code> send(std::string_view bytes) const;

  private:
    DetachedChild(std::intptr_t pipe, std::uint32_t pid) : pipe_(pipe), pid_(pid) {}
    std::intptr_t pipe_ = -1;  // a descriptor (POSIX) or HANDLE (Windows)
    std::uint32_t pid_ = 0;
};

}  // namespace vesk::platform
