// Windows implementation of platform/private_files.hpp.
//
// Access rights: new files and directories inherit those of their parent (the
// per-user application-data folder admits its user alone), so nothing is set
// here. NO_FOLLOW (FILE_FLAG_OPEN_REPARSE_POINT) opens a symbolic link or
// junction itself instead of what it points at.
#include "platform/private_files.hpp"
#include "platform/win_handle.hpp"

namespace vesk::platform {

using win::Handle;
using win::last_error;
using win::NO_FOLLOW;
using win::SHARE_ALL;
using win::stamp_creation_time;
using win::write_all_and_close;

std::expected<void, std::error_code> create_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Another process may have created it between our check and our creation.
    std::error_code probe;
    if (std::filesystem::is_directory(path, probe)) return {};
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(ec);
}

std::expected<bool, std::error_code> create_new_directory(const std::filesystem::path& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
    return std::unexpected(last_error());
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

std::expected<void, std::error_code> create_new_private_file(const std::filesystem::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                              NO_FOLLOW, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        // A directory at the path refuses the creation as access denied.
        const bool taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                           (error == ERROR_ACCESS_DENIED &&
                            ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
        if (taken) return std::unexpected(std::make_error_code(std::errc::file_exists));
        return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    if (const auto ec = stamp_creation_time(file)) return std::unexpected(ec);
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

}  // namespace vesk::platform
