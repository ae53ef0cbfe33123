/*
 * Saves the handoff state for the successor and reads it back once, leaving the text format to
 * wrapper_state_text and parse_wrapper_state.
 */
#include "live/wrapper_state.hpp"

#include "base/utf8.hpp"
#include "live/wrapper_state_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/platform.hpp"

namespace vesk {

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  const WrapperHandoffState& state) {
    // Text that is not UTF-8 would make a file the successor never consumes.
    if (!is_valid_utf8(state.session_uuid)) {
        // Refused before replace_file runs, so a state file already at `path` stays as it was.
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return replace_file(path, wrapper_state_text(state));
}

std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path) {
    const auto text = platform::read_text_file(path);
    if (!text) return std::nullopt;
    // Parsed from the text in memory, so the delete that follows does not depend on the outcome.
    auto state = parse_wrapper_state(*text);
    (void)platform::remove_file(path);
    return state;
}

}  // namespace vesk
