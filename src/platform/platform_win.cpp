// Windows implementation of the platform module. Text crosses the system
// boundary as UTF-16 through the wide-character API and is UTF-8 inside.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Must follow windows.h.
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace vesk::platform {
namespace {

std::error_code last_error() {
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
    // Closes now and reports the error of the close itself.
    std::error_code close() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(handle) ? std::error_code{} : last_error();
    }

  private:
    HANDLE handle_;
};

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 to UTF-16; nothing when the text is not valid UTF-8 or too long.
std::optional<std::wstring> to_wide(std::string_view text, DWORD flags) {
    if (text.empty()) return std::wstring();
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, flags, text.data(), length, wide.data(), needed) != needed) {
        return std::nullopt;
    }
    return wide;
}

std::optional<std::wstring> to_wide_strict(std::string_view text) {
    return to_wide(text, MB_ERR_INVALID_CHARS);
}

// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view wide) {
    if (wide.empty()) return std::string();
    if (wide.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int length = static_cast<int>(wide.size());
    const int needed = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length,
                                             nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(needed), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, text.data(),
                              needed, nullptr, nullptr) != needed) {
        return std::nullopt;
    }
    return text;
}

// Length of the UTF-8 sequence that `lead` starts; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// First byte of a lone surrogate that stands for a byte that is not UTF-8.
constexpr wchar_t ESCAPED_BYTE_BASE = 0xDC00;

// UTF-8 to UTF-16 where every byte that does not belong to a well-formed
// sequence becomes the lone surrogate U+DC00 + byte (always U+DC80..U+DCFF).
std::wstring to_wide_escaped(std::string_view text) {
    if (is_valid_utf8(text)) return to_wide(text, 0).value_or(std::wstring());
    std::wstring wide;
    wide.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequence_length(lead);
        if (length == 0 || i + length > text.size() || !is_valid_utf8(text.substr(i, length))) {
            wide.push_back(static_cast<wchar_t>(ESCAPED_BYTE_BASE + lead));
            ++i;
            continue;
        }
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (cp >= 0x10000) {
            wide.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            wide.push_back(static_cast<wchar_t>(cp));
        }
        i += length;
    }
    return wide;
}

// A variable name the system accepts: not empty, no "=" and no NUL.
bool plain_env_name(std::string_view name) {
    return !name.empty() &&
           name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

std::uint64_t ticks_of(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A FILETIME (100 ns ticks since 1601-01-01 UTC) as a system_clock instant,
// clamped to the clock's range; nothing for the zero time, which the file
// system reports when it keeps no creation time.
std::optional<std::chrono::system_clock::time_point> to_time_point(const FILETIME& time) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    using Clock = std::chrono::system_clock;
    constexpr std::uint64_t unix_epoch = 116'444'736'000'000'000ULL;
    const std::uint64_t ticks = ticks_of(time);
    if (ticks == 0) return std::nullopt;
    const auto since_epoch =
        Ticks(static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(unix_epoch));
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
    return Handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Removes the "\\?\" prefix of a final path name where the path reads the same
// without it: "\\?\C:\x" -> "C:\x", "\\?\UNC\server\x" -> "\\server\x".
std::wstring without_verbatim_prefix(std::wstring path) {
    constexpr std::wstring_view verbatim = L"\\\\?\\";
    constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    if (path.starts_with(unc)) return L"\\\\" + path.substr(unc.size());
    if (path.starts_with(verbatim) && path.size() >= verbatim.size() + 3 &&
        path[verbatim.size() + 1] == L':' && path[verbatim.size() + 2] == L'\\') {
        return path.substr(verbatim.size());
    }
    return path;
}

// Writes all of `bytes` to `file`, then closes it and reports the first error.
std::expected<void, std::error_code> write_all_and_close(Handle& file, std::string_view bytes) {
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
std::error_code stamp_creation_time(const Handle& file) {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    return ::SetFileTime(file.get(), &now, nullptr, nullptr) ? std::error_code{} : last_error();
}

}  // namespace

bool is_windows() {
    return true;
}

std::optional<std::string> env_var(std::string_view name) {
    if (!plain_env_name(name)) return std::nullopt;
    const auto wide_name = to_wide_strict(name);
    if (!wide_name) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        if (n == 0) {
            // Zero is both an empty value and a failure; the last error tells which.
            if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(n);  // n counts the terminating NUL; the value may grow meanwhile
    }
    return to_utf8(value);
}

bool set_env_var(std::string_view name, std::string_view value) {
    if (!plain_env_name(name)) return false;
    const auto wide_name = to_wide_strict(name);
    const auto wide_value = to_wide_strict(value);
    if (!wide_name || !wide_value) return false;
    return ::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str()) != 0;
}

bool unset_env_var(std::string_view name) {
    if (!plain_env_name(name)) return false;
    const auto wide_name = to_wide_strict(name);
    if (!wide_name) return false;
    if (::SetEnvironmentVariableW(wide_name->c_str(), nullptr) != 0) return true;
    // Removing a variable that is not there is done already.
    return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

std::expected<FileMetadata, std::error_code> metadata(const std::filesystem::path& path) {
    const Handle file = open_for_query(path);
    if (!file.valid()) return std::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return std::unexpected(last_error());
    FileMetadata result;
    result.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result.size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    result.birth_time = to_time_point(info.ftCreationTime);
    result.modified_time = to_time_point(info.ftLastWriteTime);
    return result;
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
    // A directory cannot be opened without FILE_FLAG_BACKUP_SEMANTICS; it is
    // opened with it so that it is refused below like any file that is not a
    // regular one, instead of as "access denied".
    const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    // A pipe, a console or another character device is refused before any
    // read, which could wait for ever or never end.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(make_error_code(ReadRefusal::NotRegularFile));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return std::unexpected(last_error());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(make_error_code(ReadRefusal::NotRegularFile));
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error());
    if (size.QuadPart < 0 || static_cast<std::uintmax_t>(size.QuadPart) > MAX_TEXT_FILE_BYTES) {
        return std::unexpected(make_error_code(ReadRefusal::TooLarge));
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        content.append(buffer, n);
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
    // CREATE_ALWAYS truncates an existing file in place, keeping its creation time.
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    // A file deleted and written again is new: see stamp_creation_time.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) (void)stamp_creation_time(file);
    return write_all_and_close(file, bytes);
}

std::expected<void, std::error_code> append_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
    // Opened for appending only: every write lands at the current end.
    Handle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    return write_all_and_close(file, bytes);
}

std::expected<void, std::error_code> rename_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
    if (!::DeleteFileW(path.c_str())) return std::unexpected(last_error());
    return {};
}

std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path& path) {
    const Handle file = open_for_query(path);
    if (!file.valid()) return std::unexpected(last_error());
    std::wstring name(MAX_PATH, L'\0');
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
    return std::filesystem::path(without_verbatim_prefix(std::move(name)));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    return to_utf8(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    // Escaping keeps different byte strings apart: two ids that are not UTF-8
    // must not name one directory.
    return std::filesystem::path(to_wide_escaped(text));
}

std::string path_display(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (auto text = to_utf8(wide)) return std::move(*text);
    std::string text;
    std::size_t i = 0;
    while (i < wide.size()) {
        const auto unit = static_cast<char32_t>(wide[i]);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low_next = i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
        if (high && low_next) {
            const auto low = static_cast<char32_t>(wide[i + 1]);
            append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
            continue;
        }
        if (unit >= ESCAPED_BYTE_BASE + 0x80 && unit <= ESCAPED_BYTE_BASE + 0xFF) {
            text.push_back(static_cast<char>(unit - ESCAPED_BYTE_BASE));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(text, 0xFFFD);
        } else {
            append_utf8(text, unit);
        }
        ++i;
    }
    return text;
}

LocalDateTime local_now() {
    // One instant, converted by the zone rules in force for it, so that the
    // offset always belongs to the date and time returned.
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    ::FileTimeToSystemTime(&now, &utc);
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    FILETIME utc_time{};
    FILETIME local_time{};
    ::SystemTimeToFileTime(&utc, &utc_time);
    ::SystemTimeToFileTime(&local, &local_time);
    const auto difference = static_cast<std::int64_t>(ticks_of(local_time)) -
                            static_cast<std::int64_t>(ticks_of(utc_time));
    LocalDateTime result;
    result.year = local.wYear;
    result.month = local.wMonth;
    result.day = local.wDay;
    result.hour = local.wHour;
    result.minute = local.wMinute;
    result.second = local.wSecond;
    result.utc_offset_seconds = difference / 10'000'000;
    return result;
}

void use_binary_stdio() {
    for (FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
}

std::uint32_t parent_process_id() {
    const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return 0;
    const DWORD self = ::GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
    }
    return 0;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::expected<std::filesystem::path, std::error_code> current_executable() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return std::unexpected(last_error());
        // A name that fills the buffer was cut short.
        if (n < name.size()) {
            name.resize(n);
            return std::filesystem::path(without_verbatim_prefix(std::move(name)));
        }
        name.resize(name.size() * 2);
    }
}

std::expected<void, std::error_code> copy_file_mode(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
    const DWORD source = ::GetFileAttributesW(from.c_str());
    if (source == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    const DWORD target = ::GetFileAttributesW(to.c_str());
    if (target == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    const DWORD wanted =
        (target & ~DWORD{FILE_ATTRIBUTE_READONLY}) | (source & DWORD{FILE_ATTRIBUTE_READONLY});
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

ProcessStatus process_status(std::uint32_t pid) {
    if (pid == 0) return {};
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                 static_cast<DWORD>(pid)));
    if (!process.valid()) {
        // Access denied: it exists, but belongs to someone else. Any other
        // refusal (an invalid parameter) means there is no such process.
        if (::GetLastError() == ERROR_ACCESS_DENIED) return {true, 0};
        return {};
    }
    // The handle of an ended process stays signalled while anyone holds it.
    if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return {};
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return {true, 0};
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return {true, static_cast<std::int64_t>(ticks & 0x7fff'ffff'ffff'ffffULL)};
}

void stop_process(std::string_view message, std::string_view description) {
    std::string line;
    line.reserve(message.size() + description.size() + 3);
    line.append(message).append(": ").append(description).push_back('\n');
    // Binary mode: the line ends in a line feed alone, as elsewhere.
    std::fflush(stderr);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

// ---- Private files and link-safe writes ----
//
// Access rights: new files and directories inherit those of their parent (the
// per-user application-data folder admits its user alone), so nothing is set
// here. FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself
// instead of what it points at.

namespace {

constexpr DWORD NO_FOLLOW = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

}  // namespace

std::expected<void, std::error_code> create_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Another process may have created it between our check and our creation.
    std::error_code probe;
    if (std::filesystem::is_directory(path, probe)) return {};
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(ec);
}

std::expected<void, std::error_code> create_private_file(const std::filesystem::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                              NO_FOLLOW, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return {};
        return std::unexpected(last_error());
    }
    if (const auto ec = file.close()) return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> write_file_no_follow(const std::filesystem::path& path,
                                                          std::string_view bytes) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                              NO_FOLLOW, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        if (const auto ec = stamp_creation_time(file)) return std::unexpected(ec);
        return write_all_and_close(file, bytes);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return std::unexpected(last_error());
    // A link, or a second hard link that the truncation would reach through.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1) {
        if (const auto ec = file.close()) return std::unexpected(ec);
        return write_new_file(path, bytes);
    }
    // Truncated in place, not replaced: the file keeps its creation time.
    if (!::SetEndOfFile(file.get())) return std::unexpected(last_error());
    return write_all_and_close(file, bytes);
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
    // DeleteFileW removes a link itself, never its target.
    if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return std::unexpected(last_error());
    }
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                              NO_FOLLOW, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    if (const auto ec = stamp_creation_time(file)) return std::unexpected(ec);
    return write_all_and_close(file, bytes);
}

void ignore_write_signals() {}

// --- Directory watch: waiting for a change without polling ---

namespace {

// What the change read reports: entries appearing, renamed or written, and
// attribute changes.
constexpr DWORD WATCH_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// The longest single wait: INFINITE itself would never end.
constexpr DWORD LONGEST_WAIT_MS = INFINITE - 1;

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

std::expected<bool, std::error_code> DirectoryWatch::wait(std::chrono::milliseconds timeout) {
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
        const DWORD waited = ::WaitForSingleObject(state.event, wait_ms);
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

bool is_not_found(const std::error_code& error) {
    return error.category() == std::system_category() &&
           (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND);
}

void sleep_for(std::chrono::milliseconds duration) {
    while (duration > std::chrono::milliseconds::zero()) {
        const auto step = std::min<std::int64_t>(duration.count(), LONGEST_WAIT_MS);
        ::Sleep(static_cast<DWORD>(step));
        duration -= std::chrono::milliseconds(step);
    }
}

// --- Other processes: running a program, a lock held for life, stop requests ---

namespace {

// One argument quoted for a command line as CommandLineToArgvW and the C
// runtime split it: backslashes are literal except before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

// A private temporary file that the child inherits as a standard stream
// and that is deleted when the last handle to it closes. A file rather than a
// pipe: the program ends and its output is read whole, also when a process it
// started keeps the stream open.
std::expected<Handle, std::error_code> open_stream_file() {
    wchar_t dir[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, dir);
    if (length == 0 || length > MAX_PATH) return std::unexpected(last_error());
    wchar_t name[MAX_PATH + 1];
    if (::GetTempFileNameW(dir, L"vsk", 0, name) == 0) return std::unexpected(last_error());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle file(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, SHARE_ALL, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr));
    if (!file.valid()) {
        const auto error = last_error();
        ::DeleteFileW(name);
        return std::unexpected(error);
    }
    return file;
}

std::error_code rewind(const Handle& file) {
    LARGE_INTEGER start{};
    return ::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) ? std::error_code{}
                                                                      : last_error();
}

// The whole content of a stream file, from its start.
std::expected<std::string, std::error_code> read_stream_file(const Handle& file) {
    if (auto failed = rewind(file)) return std::unexpected(failed);
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    for (;;) {
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return std::unexpected(last_error());
        }
        if (got == 0) return content;
        content.append(buffer, got);
    }
}

}  // namespace

std::expected<ProgramResult, std::error_code> run_program(const std::vector<std::string>& command,
                                                          std::string_view input,
                                                          std::chrono::milliseconds limit) {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::wstring line;
    for (const auto& arg : command) {
        const auto wide = to_wide_strict(arg);
        if (!wide) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
        if (!line.empty()) line.push_back(L' ');
        append_quoted(line, *wide);
    }
    auto in = open_stream_file();
    if (!in) return std::unexpected(in.error());
    auto out = open_stream_file();
    if (!out) return std::unexpected(out.error());
    auto err = open_stream_file();
    if (!err) return std::unexpected(err.error());
    while (!input.empty()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size(), 65536));
        if (!::WriteFile(in->get(), input.data(), chunk, &wrote, nullptr)) {
            return std::unexpected(last_error());
        }
        input.remove_prefix(wrote);
    }
    if (auto failed = rewind(*in)) return std::unexpected(failed);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in->get();
    startup.hStdOutput = out->get();
    startup.hStdError = err->get();
    PROCESS_INFORMATION process{};
    // A process group of its own: a Ctrl-C at the console reaches the caller alone.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                          &process)) {
        const auto error = last_error();
        if (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND) {
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        }
        return std::unexpected(error);
    }
    const Handle child(process.hProcess);
    const Handle thread(process.hThread);
    const DWORD wait_ms = static_cast<DWORD>(
        std::clamp<std::int64_t>(limit.count(), 0, static_cast<std::int64_t>(INFINITE - 1)));
    const DWORD waited = ::WaitForSingleObject(child.get(), wait_ms);
    if (waited != WAIT_OBJECT_0) {
        ::TerminateProcess(child.get(), 1);
        ::WaitForSingleObject(child.get(), INFINITE);
        return std::unexpected(waited == WAIT_TIMEOUT ? std::make_error_code(std::errc::timed_out)
                                                      : last_error());
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(child.get(), &code)) return std::unexpected(last_error());
    ProgramResult result;
    result.exit_status = static_cast<int>(code);
    auto output = read_stream_file(*out);
    if (!output) return std::unexpected(output.error());
    auto errors = read_stream_file(*err);
    if (!errors) return std::unexpected(errors.error());
    result.output = std::move(*output);
    result.errors = std::move(*errors);
    return result;
}

namespace {

// The locked byte lies far past any content, so that other processes can read
// the file while the lock is held.
constexpr DWORD LOCK_OFFSET_HIGH = 1;

}  // namespace

struct ProcessLock::State {
    Handle file{INVALID_HANDLE_VALUE};
};

ProcessLock::ProcessLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProcessLock::ProcessLock(ProcessLock&& other) noexcept = default;
ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept = default;
ProcessLock::~ProcessLock() = default;  // closing the handle releases the lock

std::expected<std::optional<ProcessLock>, std::error_code> ProcessLock::try_acquire(
    const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    state->file = Handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL,
                                       nullptr, OPEN_ALWAYS, NO_FOLLOW, nullptr));
    if (!state->file.valid()) return std::unexpected(last_error());
    OVERLAPPED at{};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!::LockFileEx(state->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                      0, &at)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            return std::optional<ProcessLock>();
        }
        return std::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
    }
    return std::optional<ProcessLock>(ProcessLock(std::move(state)));
}

std::expected<void, std::error_code> ProcessLock::write(std::string_view bytes) {
    if (!state_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const HANDLE file = state_->file.get();
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
        return std::unexpected(last_error());
    }
    while (!bytes.empty()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 65536));
        if (!::WriteFile(file, bytes.data(), chunk, &wrote, nullptr)) {
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(wrote);
    }
    return {};
}

namespace {

// Set by the console control handler; read by stop_requested().
std::atomic<bool> stop_request_seen{false};

BOOL WINAPI remember_stop_request(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            stop_request_seen = true;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void catch_stop_requests() {
    ::SetConsoleCtrlHandler(remember_stop_request, TRUE);
}

bool stop_requested() {
    return stop_request_seen;
}

}  // namespace vesk::platform
