// Windows implementation of platform/text.hpp: the file is opened to be
// looked at through its handle before any read.
#include "platform/text.hpp"
#include "platform/text_read.hpp"
#include "platform/win_handle.hpp"

namespace vesk::platform {

using win::Handle;
using win::last_error;
using win::SHARE_ALL;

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
    TextRead content;
    if (const auto refused = content.expect_size(size.QuadPart)) return std::unexpected(refused);
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        if (const auto refused = content.append(buffer, n)) return std::unexpected(refused);
    }
    return content.finish();
}

}  // namespace vesk::platform
