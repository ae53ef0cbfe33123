// validate_id and check_path_component on any bytes, against their rules: an
// identifier is 1 to 64 ASCII letters, digits, "-" or "_", not starting with
// "-" (it would read as a command option); a path component is
// not empty, not "." or "..", and holds no "/", "\", ":" or NUL. Every valid
// identifier is a plain path component.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "perch/home.hpp"
#include "perch/id_validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using vesk::fuzz::require;
    const std::string_view id = vesk::fuzz::as_text(data, size);

    bool valid = !id.empty() && id.size() <= 64 && id.front() != '-';
    for (const char c : id) {
        valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    const auto checked = vesk::validate_id(id);
    require(checked.has_value() == valid, "validate_id follows its rule");
    if (!checked) require(checked.error() == id, "the rejected id comes back whole");

    const bool plain =
        !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
        id.find('\\') == std::string_view::npos && id.find(':') == std::string_view::npos &&
        id.find('\0') == std::string_view::npos;
    const auto component = vesk::check_path_component(id);
    require(component.has_value() == plain, "check_path_component follows its rule");
    if (!component) require(component.error().id == id, "the rejected component comes back whole");
    if (valid) require(plain, "a valid id is a plain path component");
    return 0;
}
