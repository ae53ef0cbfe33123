// What the Windows implementation files of this module share: <windows.h>
// without its min/max macros and rarely used parts, the error of the last
// failed call, the owner of a handle, the open and wait constants, and the
// write of a whole buffer. Internal to the platform room: not installed.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>
#include <utility>

namespace vesk::platform::win {

inline std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Closes a Windows handle when it leaves scope.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (valid()) ::CloseHandle(handle_);
            handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~Handle() {
        if (valid()) ::CloseHandle(handle_);
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    // Gives up the handle without closing it: the caller owns it now.
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    // Closes now and reports the error of the close itself.
    std::error_code close() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(handle) ? std::error_code{} : last_error();
    }

  private:
    HANDLE handle_;
};

// Other processes may read, write, rename and delete the file meanwhile.
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a symbolic link or junction itself instead of what it points at.
inline constexpr DWORD NO_FOLLOW = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

// The longest single wait: INFINITE itself would never end.
inline constexpr DWORD LONGEST_WAIT_MS = INFINITE - 1;

// A FILETIME as one number of 100 ns ticks since 1601-01-01 UTC.
inline std::uint64_t ticks_of(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Writes all of `bytes` to `file`, then closes it and reports the first error.
inline std::expected<void, std::error_code> write_all_and_close(Handle& file,
                                                                std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(written);
    }
    if (const auto ec = file.close()) return std::unexpected(ec);
    return {};
}

// Gives a file just created its real creation time: NTFS may hand it that of a
// file deleted under the same name moments ago ("tunnelling").
inline std::error_code stamp_creation_time(const Handle& file) {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    return ::SetFileTime(file.get(), &now, nullptr, nullptr) ? std::error_code{} : last_error();
}

}  // namespace vesk::platform::win
