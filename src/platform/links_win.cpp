// Symbolic links on Windows: the attributes of the path itself tell a reparse
// point; opening it (which follows it) tells whether its target exists.
#include "platform/links.hpp"
#include "platform/win_handle.hpp"

namespace vesk::platform {
namespace {

bool is_absence(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME || error == ERROR_CANT_RESOLVE_FILENAME;
}

}  // namespace

std::expected<bool, std::error_code> is_dangling_link(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (is_absence(error)) return false;
        return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    // No access asked for: only whether the target can be reached.
    const HANDLE target = ::CreateFileW(path.c_str(), 0, win::SHARE_ALL, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target != INVALID_HANDLE_VALUE) {
        ::CloseHandle(target);
        return false;
    }
    const DWORD error = ::GetLastError();
    if (is_absence(error)) return true;
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

}  // namespace vesk::platform
