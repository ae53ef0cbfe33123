// The perch record reader on any bytes: it returns a record or an error; a
// record it accepts survives writing and reading back unchanged, and never
// came from a text holding a known key twice or a known key of the wrong kind,
// as the JSON library sees the same text.
#include <array>
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "common/types.hpp"
#include "member_kinds.hpp"

namespace {

using namespace vesk::fuzz;

constexpr std::array<FieldRule, 9> RULES = {{
    {"vesk_id", STRING_KIND},
    {"started", STRING_KIND},
    {"mode", STRING_KIND},
    {"pid", UNSIGNED_KIND | STRING_KIND},
    {"session_id", STRING_KIND},
    {"state", STRING_KIND},
    {"parent_pid", NULL_KIND | UNSIGNED_KIND},
    {"parent_id", NULL_KIND | STRING_KIND},
    {"agent_id", NULL_KIND | STRING_KIND},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto record = vesk::from_json(text);
    if (!record) {
        require(!record.error().empty(), "a rejected record comes with a message");
        return 0;
    }
    require_known_fields_hold(text, RULES);
    const std::string written = vesk::to_json(*record);
    const auto again = vesk::from_json(written);
    require(again.has_value(), "a written record reads back");
    require(*again == *record, "a record survives writing and reading");
    require(vesk::to_json(*again) == written, "writing is stable");
    return 0;
}
