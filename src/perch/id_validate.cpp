#include "perch/id_validate.hpp"

namespace vesk {
namespace {

constexpr bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

std::expected<void, std::string> validate_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_ID_LENGTH) return std::unexpected(std::string(id));
    // A leading hyphen would make the id read as an option when passed as one
    // word of a command ("-h", "--setup").
    if (id.front() == '-') return std::unexpected(std::string(id));
    for (const char c : id) {
        // Bytes of non-ASCII characters are never id characters.
        if (!is_id_char(c)) return std::unexpected(std::string(id));
    }
    return {};
}

}  // namespace vesk
