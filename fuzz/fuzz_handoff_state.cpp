// The handoff state reader on any text. The reader and the writer's
// serialisation are internal to wrapper_state.cpp, so that file is compiled
// into this target (and left out of the shared sources) to call them directly:
// a state that is read survives serialising and reading back unchanged.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "common/wrapper_state.cpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using vesk::fuzz::require;
    const auto state = vesk::parse(vesk::fuzz::as_text(data, size));
    if (!state) return 0;
    const std::string written = vesk::serialise(*state);
    const auto again = vesk::parse(written);
    require(again.has_value(), "a written state reads back");
    require(*again == *state, "a state survives writing and reading");
    return 0;
}
