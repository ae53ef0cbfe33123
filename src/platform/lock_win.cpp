// Windows implementation of platform/lock.hpp: LockFileEx on one byte far
// past the content, on a handle that is not inherited. Nothing is carried
// across a replacement, which on Windows is a new process.
#include <algorithm>

#include "platform/lock.hpp"
#include "platform/win_handle.hpp"

namespace vesk::platform {

using win::Handle;
using win::last_error;
using win::NO_FOLLOW;
using win::SHARE_ALL;

namespace {

// The locked byte lies far past any content, so that other processes can read
// the file while the lock is held.
constexpr DWORD LOCK_OFFSET_HIGH = 1;

}  // namespace

// Must be complete before the destructor and moves below, because unique_ptr deletes it there.
struct ProcessLock::State {
    Handle file{INVALID_HANDLE_VALUE};
};

ProcessLock::ProcessLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProcessLock::ProcessLock(ProcessLock&& other) noexcept = default;
// Assigning over a held lock closes its handle and so releases it; the moved-from object is left
// with a null state_, which write and is_lock_of check for.
ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept = default;
ProcessLock::~ProcessLock() = default;  // closing the handle releases the lock

std::expected<std::optional<ProcessLock>, std::error_code> ProcessLock::try_acquire(
    const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    // OPEN_ALWAYS leaves existing content alone, so an attempt that then loses the lock does not
    // wipe what the holder wrote.
    state->file = Handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL,
                                       nullptr, OPEN_ALWAYS, NO_FOLLOW, nullptr));
    if (!state->file.valid()) return std::unexpected(last_error());
    OVERLAPPED at{};
    // With the low half zero, this puts the lock at byte 1 * 2^32 = 4294967296, for a length of
    // one byte; a range beyond the end of the file may be locked.
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!::LockFileEx(state->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                      0, &at)) {
        const DWORD code = ::GetLastError();
        // Either code counts as held elsewhere, which is an empty optional and not an error;
        // leaving the function closes the handle.
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            return std::optional<ProcessLock>();
        }
        return std::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
    }
    return std::optional<ProcessLock>(ProcessLock(std::move(state)));
}

std::expected<ProcessLock, std::error_code> ProcessLock::adopt(std::int64_t) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
}

std::expected<std::int64_t, std::error_code> ProcessLock::keep_across_exec() {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
}

// Nothing to undo, since keep_across_exec changes nothing here.
void ProcessLock::close_on_exec() {}

bool ProcessLock::is_lock_of(const std::filesystem::path& path) const {
    if (!state_) return false;
    // Access 0 is enough to query the file's identity without asking to read or write it.
    const Handle named(
        ::CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, NO_FOLLOW, nullptr));
    BY_HANDLE_FILE_INFORMATION held{};
    BY_HANDLE_FILE_INFORMATION other{};
    if (!named.valid() || !::GetFileInformationByHandle(state_->file.get(), &held) ||
        !::GetFileInformationByHandle(named.get(), &other)) {
        return false;
    }
    // Volume and file index identify the file itself: another hard link to it matches, a new file
    // under the old name does not.
    return held.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           held.nFileIndexHigh == other.nFileIndexHigh && held.nFileIndexLow == other.nFileIndexLow;
}

std::expected<void, std::error_code> ProcessLock::write(std::string_view bytes) {
    if (!state_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const HANDLE file = state_->file.get();
    LARGE_INTEGER start{};
    // SetEndOfFile cuts at the current position, so the rewind must come first, or a second write
    // would keep the earlier content. A failure further down leaves the file empty or partly
    // written.
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
        return std::unexpected(last_error());
    }
    while (!bytes.empty()) {
        DWORD wrote = 0;
        // WriteFile takes a DWORD count, so a larger size_t must not be narrowed directly: 150000
        // bytes go out as 65536, 65536 and 18928.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 65536));
        if (!::WriteFile(file, bytes.data(), chunk, &wrote, nullptr)) {
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(wrote);
    }
    return {};
}

}  // namespace vesk::platform
