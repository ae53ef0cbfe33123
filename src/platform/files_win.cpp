// Windows implementation of platform/files.hpp.
#include <chrono>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/win_handle.hpp"
#include "platform/win_text.hpp"

namespace vesk::platform {

using win::Handle;
using win::last_error;
using win::SHARE_ALL;
using win::stamp_creation_time;
using win::ticks_of;
using win::without_verbatim_prefix;
using win::write_all_and_close;

namespace {

// A FILETIME (100 ns ticks since 1601-01-01 UTC) as a system_clock instant,
// clamped to the clock's range; nothing for the zero time, which the file
// system reports when it keeps no creation time.
std::optional<std::chrono::system_clock::time_point> to_time_point(const FILETIME& time) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    using Clock = std::chrono::system_clock;
    // The ticks between 1601 and 1970: 11'644'473'600 seconds of 10'000'000 ticks each. A time one
    // second past the Unix epoch therefore leaves 10'000'000 after the subtraction below.
    constexpr std::uint64_t unix_epoch = 116'444'736'000'000'000ULL;
    const std::uint64_t ticks = ticks_of(time);
    if (ticks == 0) return std::nullopt;
    // Both sides are made signed before subtracting, so a time before 1970 comes out negative
    // instead of wrapping to a huge value.
    const auto since_epoch =
        Ticks(static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(unix_epoch));
    // The range is compared in ticks, before the conversion to the clock's own unit, because with
    // a finer unit that conversion could itself overflow: a nanosecond clock multiplies by 100.
    if (since_epoch > std::chrono::duration_cast<Ticks>(Clock::duration::max())) {
        return Clock::time_point::max();
    }
    if (since_epoch < std::chrono::duration_cast<Ticks>(Clock::duration::min())) {
        return Clock::time_point::min();
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

// Opens an existing file or directory to query it, links followed.
Handle open_for_query(const std::filesystem::path& path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Asking only for
    // FILE_READ_ATTRIBUTES avoids needing access to the content.
    return Handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

std::expected<FileMetadata, std::error_code> metadata(const std::filesystem::path& path) {
    const Handle file = open_for_query(path);
    if (!file.valid()) return std::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return std::unexpected(last_error());
    FileMetadata result;
    result.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The size comes in two 32-bit halves, and the high one is widened before the shift because
    // shifting a 32-bit value by 32 is undefined. High 1 and low 5 give 4'294'967'301.
    result.size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    result.birth_time = to_time_point(info.ftCreationTime);
    result.modified_time = to_time_point(info.ftLastWriteTime);
    return result;
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
    // CREATE_ALWAYS truncates an existing file in place, keeping its creation time.
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    // On success CREATE_ALWAYS sets the last error to ERROR_ALREADY_EXISTS when it found a file,
    // so no call that changes the last error may come between the open and the test below.
    if (!file.valid()) return std::unexpected(last_error());
    // A file deleted and written again is new: see stamp_creation_time.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) (void)stamp_creation_time(file);
    // The creation time has to be stamped before this call, which closes the handle.
    return write_all_and_close(file, bytes);
}

std::expected<void, std::error_code> append_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
    // Opened for appending only: every write lands at the current end.
    Handle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    // OPEN_ALWAYS creates a missing file and leaves the content of an existing one in place.
    if (!file.valid()) return std::unexpected(last_error());
    return write_all_and_close(file, bytes);
}

std::expected<void, std::error_code> rename_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
    // MOVEFILE_COPY_ALLOWED is not given, so moving a file to another volume fails rather than
    // turning into a copy and a delete.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
    // FALSE is the "fail if it exists" argument, so an existing target is overwritten.
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
    if (!::DeleteFileW(path.c_str())) return std::unexpected(last_error());
    return {};
}

// The system resolves the path while opening it, and the open handle is then asked for its final
// name. A missing path, or a link whose target is gone, therefore fails at the open.
std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path& path) {
    const Handle file = open_for_query(path);
    if (!file.valid()) return std::unexpected(last_error());
    std::wstring name(MAX_PATH, L'\0');
    // A result below the buffer size is the length without the NUL; otherwise it is the size
    // needed, NUL included. With MAX_PATH at 260, a name of 300 characters first returns 301, the
    // buffer grows to 301, and the second call returns 300 and ends the loop.
    for (;;) {
        const DWORD n =
            ::GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::unexpected(last_error());
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(n);  // n counts the terminating NUL
    }
    // GetFinalPathNameByHandleW returns its DOS names with the verbatim prefix, which is taken off
    // here.
    return std::filesystem::path(without_verbatim_prefix(std::move(name)));
}

std::expected<void, std::error_code> copy_file_mode(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
    const DWORD source = ::GetFileAttributesW(from.c_str());
    if (source == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    const DWORD target = ::GetFileAttributesW(to.c_str());
    if (target == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    // Only the read-only bit comes from the source; the other attributes of the target stay. A
    // target of 0x20 (archive) and a source of 0x01 (read-only) give 0x21.
    const DWORD wanted =
        (target & ~DWORD{FILE_ATTRIBUTE_READONLY}) | (source & DWORD{FILE_ATTRIBUTE_READONLY});
    // Nothing is written when the bit already matches, so an unchanged target needs no right to
    // change its attributes.
    if (wanted != target && !::SetFileAttributesW(to.c_str(), wanted)) {
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<void, std::error_code> exchange_files(const std::filesystem::path&,
                                                    const std::filesystem::path&) {
    // Windows renames one name at a time; no call swaps two files atomically.
    return std::unexpected(std::make_error_code(std::errc::not_supported));
}

bool is_not_found(const std::error_code& error) {
    // The values compared are Win32 codes, so only the system category counts: 3 is
    // ERROR_PATH_NOT_FOUND there but ESRCH in the generic category. That code stands for a missing
    // parent, ERROR_FILE_NOT_FOUND for a missing last name.
    return error.category() == std::system_category() &&
           (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND);
}

}  // namespace vesk::platform
