#include "platform/atomic_file.hpp"

#include "platform/files.hpp"
#include "platform/private_files.hpp"

namespace vesk {

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    // std::filesystem's extension is the part after the last dot of the last
    // component unless that dot leads the component, which is the rule here.
    std::filesystem::path temporary = path;
    temporary.replace_extension(TEMPORARY_EXTENSION);
    return temporary;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    const std::filesystem::path temporary = temporary_path(path);
    if (auto written = platform::write_new_file(temporary, bytes); !written) return written;
    return platform::rename_file(temporary, path);
}

}  // namespace vesk
