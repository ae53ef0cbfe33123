// The perch record reader on any bytes: it returns a record or an error; a
// record it accepts survives writing and reading back unchanged; and on every
// text the JSON library reads, it accepts exactly what the reference reader
// built on that library accepts, decoding the same record.
#include <cstddef>

#include "check.hpp"
#include "perch/record.hpp"
#include "reference_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using vesk::fuzz::require;
    const std::string_view text = vesk::fuzz::as_text(data, size);
    const auto record = vesk::from_json(text);
    // Texts the JSON library cannot read (numbers beyond a double, unpaired
    // surrogate escapes in skipped values) are not judged by the reference.
    if (const auto parsed = vesk::reference::parse(text)) {
        const auto expected = vesk::reference::perch_record(*parsed);
        require(record.has_value() || !expected.has_value(), "refused what should be accepted");
        require(!record.has_value() || expected.has_value(), "accepted what should be refused");
        require(!record.has_value() || *record == *expected, "decoded another record");
    }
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
