#include "common/wrapper_state.hpp"

#include "common/file_names.hpp"
#include "common/platform.hpp"
#include "common/utf8.hpp"
#include "common/wrapper_state_text.hpp"

namespace vesk {

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    // std::filesystem's extension is the part after the last dot of the last
    // component unless that dot leads the component, which is the rule here.
    std::filesystem::path temporary = path;
    temporary.replace_extension(TEMPORARY_EXTENSION);
    return temporary;
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  const WrapperHandoffState& state) {
    // Text that is not UTF-8 would make a file the successor never consumes.
    if (!is_valid_utf8(state.session_uuid)) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    const std::filesystem::path temporary = temporary_path(path);
    if (auto written = platform::write_file(temporary, wrapper_state_text(state)); !written) {
        return written;
    }
    return platform::rename_file(temporary, path);
}

std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path) {
    const auto text = platform::read_text_file(path);
    if (!text) return std::nullopt;
    auto state = parse_wrapper_state(*text);
    (void)platform::remove_file(path);
    return state;
}

}  // namespace vesk
