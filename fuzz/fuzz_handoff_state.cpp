// The handoff state reader on any text: a state it accepts survives writing and
// reading back unchanged, and what it accepts never holds a known key twice or
// a known key of the wrong kind, as the JSON library sees the same text.
#include <array>
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "common/wrapper_state_text.hpp"
#include "member_kinds.hpp"

namespace {

using namespace vesk::fuzz;

constexpr std::array<FieldRule, 3> RULES = {{
    {"session_uuid", STRING_KIND},
    {"gen", UNSIGNED_KIND},
    {"last_fresh_launch_epoch", UNSIGNED_KIND | NEGATIVE_KIND},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto state = vesk::parse_wrapper_state(text);
    if (!state) return 0;
    require_known_fields_hold(text, RULES);
    const std::string written = vesk::wrapper_state_text(*state);
    const auto again = vesk::parse_wrapper_state(written);
    require(again.has_value(), "a written state reads back");
    require(*again == *state, "a state survives writing and reading");
    return 0;
}
