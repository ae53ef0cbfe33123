// Windows implementation of platform/stream.hpp: handles, an event as the
// wake. Anonymous pipes and console input cannot be waited on together with
// one call, so wait_readable is not supported here: a relay on Windows reads
// each stream on a thread of its own.
#include "platform/stream.hpp"

#include <utility>

#include "platform/win_handle.hpp"

namespace vesk::platform {

using win::last_error;

namespace {

HANDLE handle_of(Stream stream) {
    return reinterpret_cast<HANDLE>(stream.native);
}

}  // namespace

// The handle belongs to the process and is passed on unchecked; if there is no usable one, the
// first read or write fails.
Stream standard_input() {
    return {reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE))};
}

Stream standard_output() {
    return {reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE))};
}

std::expected<std::size_t, std::error_code> read_some(Stream stream, std::span<char> buffer) {
    DWORD got = 0;
    // ReadFile takes a 32-bit size. Without the cap, a buffer of exactly 4 GiB would be cast to 0;
    // with it, one call reads at most 1 GiB, which the contract of read_some allows.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(handle_of(stream), buffer.data(), size, &got, nullptr)) {
        // The raw code is needed here: a pipe whose writer has closed fails with
        // ERROR_BROKEN_PIPE, which is the normal end of the stream and not an error.
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    return static_cast<std::size_t>(got);
}

std::expected<void, std::error_code> write_all(Stream stream, std::string_view bytes) {
    while (!bytes.empty()) {
        // Same 32-bit limit as in read_some, but here the loop goes on: 3 GiB go out in at least
        // three writes.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_of(stream), bytes.data(), chunk, &written, nullptr)) {
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Wake::Wake(std::intptr_t read_end, std::intptr_t write_end)
    : read_end_(read_end), write_end_(write_end) {}

std::expected<Wake, std::error_code> Wake::create() {
    // One manual-reset event stands for both ends.
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return std::unexpected(last_error());
    // The event sits in read_end_ and write_end_ stays -1 for good, so the other methods use and
    // close read_end_ alone.
    return Wake(reinterpret_cast<std::intptr_t>(event), -1);
}

Wake::Wake(Wake&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)) {}

// Closes the event held so far before taking over the other one. The self-check matters: without
// it, assigning an object to itself would close the very handle it keeps.
Wake& Wake::operator=(Wake&& other) noexcept {
    if (this != &other) {
        if (read_end_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(read_end_));
        read_end_ = std::exchange(other.read_end_, -1);
        write_end_ = std::exchange(other.write_end_, -1);
    }
    return *this;
}

Wake::~Wake() {
    if (read_end_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(read_end_));
}

// Setting an event that is already set changes nothing, so repeated wakes merge into one.
void Wake::wake() const {
    ::SetEvent(reinterpret_cast<HANDLE>(read_end_));
}

bool Wake::take() const {
    const HANDLE event = reinterpret_cast<HANDLE>(read_end_);
    // A zero timeout only tests the event. Being manual-reset, it stays set after a successful
    // wait, hence the explicit reset below.
    const bool woken = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    ::ResetEvent(event);
    return woken;
}

// Relies on the manual-reset event: with an auto-reset one, this test would use up the wake.
bool Wake::pending() const {
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(read_end_), 0) == WAIT_OBJECT_0;
}

// Names an event, not a byte stream: it suits the Win32 wait functions, not read_some.
Stream Wake::stream() const {
    return {read_end_};
}

std::expected<std::vector<bool>, std::error_code> wait_readable(
    std::span<const Stream>, std::optional<std::chrono::milliseconds>) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
}

}  // namespace vesk::platform
