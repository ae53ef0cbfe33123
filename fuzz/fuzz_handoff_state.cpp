// The handoff state reader on any text: a state it accepts survives writing
// and reading back unchanged; and on every text the JSON library reads, it
// accepts exactly what the reference reader built on that library accepts,
// decoding the same state.
#include <cstddef>

#include "check.hpp"
#include "live/wrapper_state_text.hpp"
#include "reference_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using vesk::fuzz::require;
    const std::string_view text = vesk::fuzz::as_text(data, size);
    const auto state = vesk::parse_wrapper_state(text);
    // Texts the JSON library cannot read are not judged by the reference.
    if (const auto parsed = vesk::reference::parse(text)) {
        const auto expected = vesk::reference::handoff_state(*parsed);
        require(state.has_value() || !expected.has_value(), "refused what should be accepted");
        require(!state.has_value() || expected.has_value(), "accepted what should be refused");
        require(!state.has_value() || *state == *expected, "decoded another state");
    }
    if (!state) return 0;
    const std::string written = vesk::wrapper_state_text(*state);
    const auto again = vesk::parse_wrapper_state(written);
    require(again.has_value(), "a written state reads back");
    require(*again == *state, "a state survives writing and reading");
    return 0;
}
