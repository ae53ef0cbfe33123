// The perch record reader on any bytes: it returns a record or an error, and a
// record it accepts survives writing and reading back unchanged.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "common/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using vesk::fuzz::require;
    const auto record = vesk::from_json(vesk::fuzz::as_text(data, size));
    if (!record) {
        require(!record.error().empty(), "a rejected record comes with a message");
        return 0;
    }
    const std::string written = vesk::to_json(*record);
    const auto again = vesk::from_json(written);
    require(again.has_value(), "a written record reads back");
    require(*again == *record, "a record survives writing and reading");
    require(vesk::to_json(*again) == written, "writing is stable");
    return 0;
}
