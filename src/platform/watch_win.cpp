// Windows implementation of platform/watch.hpp: an overlapped
// ReadDirectoryChangesW on the directory, restarted after every completion.
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/watch.hpp"
#include "platform/win_handle.hpp"

namespace vesk::platform {

using win::last_error;
using win::LONGEST_WAIT_MS;
using win::SHARE_ALL;

namespace {

// What the change read reports: entries appearing, renamed or written, and
// attribute changes.
constexpr DWORD WATCH_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

}  // namespace

struct DirectoryWatch::State {
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;  // manual reset, signalled when the read completes
    OVERLAPPED overlapped{};
    bool reading = false;  // a change read is outstanding
    std::wstring name;
    alignas(DWORD) unsigned char buffer[16384];

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (reading) {
            // The system writes into `buffer` until the read has ended.
            ::CancelIoEx(dir, &overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(dir, &overlapped, &ignored, TRUE);
        }
        if (event != nullptr) ::CloseHandle(event);
        if (dir != INVALID_HANDLE_VALUE) ::CloseHandle(dir);
    }

    // Starts the next change read; changes are queued by the system from the
    // first read on, also between reads.
    std::error_code start_read() {
        ::ResetEvent(event);
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event;
        if (!::ReadDirectoryChangesW(dir, buffer, sizeof buffer, FALSE, WATCH_FILTER, nullptr,
                                     &overlapped, nullptr)) {
            return last_error();
        }
        reading = true;
        return {};
    }

    // True when a completed read of `size` bytes names the entry.
    bool names_entry(DWORD size) const {
        DWORD at = 0;
        while (at + sizeof(FILE_NOTIFY_INFORMATION) <= size) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + at);
            const int length = static_cast<int>(info->FileNameLength / sizeof(WCHAR));
            // File names compare without case, as the file system does.
            if (::CompareStringOrdinal(info->FileName, length, name.data(),
                                       static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
                return true;
            }
            if (info->NextEntryOffset == 0) break;
            at += info->NextEntryOffset;
        }
        return false;
    }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

std::expected<DirectoryWatch, std::error_code> DirectoryWatch::open(
    const std::filesystem::path& dir, const std::filesystem::path& name) {
    auto state = std::make_unique<State>();
    state->dir = ::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (state->dir == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    state->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state->event == nullptr) return std::unexpected(last_error());
    state->name = name.native();
    if (const auto error = state->start_read()) return std::unexpected(error);
    return DirectoryWatch(std::move(state));
}

std::expected<bool, std::error_code> DirectoryWatch::wait(std::chrono::milliseconds timeout,
                                                          const Wake* interrupt) {
    if (!state_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    State& state = *state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!state.reading) {
            if (const auto error = state.start_read()) return std::unexpected(error);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto wait_ms = static_cast<DWORD>(
            std::clamp<std::int64_t>(left.count(), 0, static_cast<std::int64_t>(LONGEST_WAIT_MS)));
        const HANDLE events[2] = {
            state.event,
            interrupt ? reinterpret_cast<HANDLE>(interrupt->stream().native) : nullptr};
        const DWORD waited = ::WaitForMultipleObjects(interrupt ? 2 : 1, events, FALSE, wait_ms);
        if (interrupt && waited == WAIT_OBJECT_0 + 1) return false;
        if (waited == WAIT_TIMEOUT) {
            if (left <= std::chrono::milliseconds::zero()) return false;
            continue;
        }
        if (waited != WAIT_OBJECT_0) return std::unexpected(last_error());
        DWORD size = 0;
        const bool done = ::GetOverlappedResult(state.dir, &state.overlapped, &size, FALSE);
        state.reading = false;
        if (!done) {
            // The system's queue overflowed: changes may have been lost.
            if (::GetLastError() == ERROR_NOTIFY_ENUM_DIR) return true;
            return std::unexpected(last_error());
        }
        // Zero bytes: the changes did not fit and were dropped.
        if (size == 0 || state.names_entry(size)) return true;
    }
}

Stream DirectoryWatch::stream() const {
    return {state_ ? reinterpret_cast<std::intptr_t>(state_->event) : -1};
}

}  // namespace vesk::platform
