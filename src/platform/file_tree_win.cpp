// Windows implementation of platform/file_tree.hpp: a reparse point (a
// symbolic link or a junction) is removed as an entry and never entered.
#include <string>
#include <vector>

#include "platform/file_tree.hpp"
#include "platform/win_handle.hpp"

namespace vesk::platform {

using win::last_error;

namespace {

// Closes a directory search when it leaves scope.
class Search {
  public:
    explicit Search(HANDLE handle) : handle_(handle) {}
    // Copying is deleted because two owners would close the same search handle twice.
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search() {
        // A failed FindFirstFileW gives INVALID_HANDLE_VALUE, not null, and a search handle is
        // closed with FindClose rather than CloseHandle.
        if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// One listed name with the attributes the search reported for it, which later decide between
// descending, removing as a directory and deleting as a file.
struct Entry {
    std::wstring name;
    DWORD attributes = 0;
};

// Collects the whole listing before returning, so the search is closed and no longer running over
// the directory when the caller starts removing its entries.
std::expected<std::vector<Entry>, std::error_code> entries(const std::filesystem::path& dir) {
    WIN32_FIND_DATAW found{};
    const Search search(::FindFirstFileW((dir / L"*").c_str(), &found));
    if (search.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    std::vector<Entry> list;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") list.push_back({name, found.dwFileAttributes});
    } while (::FindNextFileW(search.get(), &found));
    // FindNextFileW returns zero both at the end of the listing and on a failure; only the last
    // error tells them apart, and a partial list is never returned as complete.
    if (::GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(last_error());
    return list;
}

// Removes one file or link; a read-only file loses that attribute first.
std::expected<void, std::error_code> remove_entry(const std::filesystem::path& path,
                                                  DWORD attributes) {
    // The result of clearing the attribute is not checked: if it stays set and blocks the removal,
    // the call below reports the error.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(path.c_str(),
                             attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    // A directory link or junction is removed as a directory, its target untouched.
    const bool as_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const BOOL done = as_directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    if (!done) return std::unexpected(last_error());
    return {};
}

// Works depth first, because RemoveDirectoryW accepts only an empty directory: for a directory a
// holding b.txt, b.txt goes first and then a. The first error ends the whole walk. The directory
// passed in is left, emptied, for the caller to remove.
std::expected<void, std::error_code> remove_contents(const std::filesystem::path& dir) {
    auto list = entries(dir);
    if (!list) return std::unexpected(list.error());
    for (const auto& entry : *list) {
        const auto path = dir / entry.name;
        // A link to a directory carries the directory attribute as well, so this test must come
        // first to keep the recursion from entering its target.
        const bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (!link && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (auto removed = remove_contents(path); !removed) return removed;
        }
        if (auto removed = remove_entry(path, entry.attributes); !removed) return removed;
    }
    return {};
}

}  // namespace

std::expected<bool, std::error_code> is_link(const std::filesystem::path& path) {
    // GetFileAttributesW reports on the link itself rather than its target, so a dangling link
    // still gives an answer.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    // Checked before the directory attribute, since a junction has both bits and would otherwise
    // pass as a plain directory.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    if (auto removed = remove_contents(path); !removed) return removed;
    if (!::RemoveDirectoryW(path.c_str())) return std::unexpected(last_error());
    return {};
}

}  // namespace vesk::platform
