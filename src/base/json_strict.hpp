// Strict reading and writing of small flat JSON records: a fixed set of keys,
// each allowed once, values checked by the caller with their exact JSON kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::json_strict {

// One member value as read: a scalar, or only the kind of a nested array or object.
struct Value {
    enum class Kind { Null, Boolean, Signed, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;     // Kind::Signed (a negative integer)
    std::uint64_t unsigned_value = 0;  // Kind::Unsigned (a non-negative integer)
    std::string text;                  // Kind::String: decoded text; Kind::Float: as written
    // Kind::Array whose elements are all scalars: those elements, in order
    // (empty for "[]"). An array holding an array or object, or a string with
    // an unpaired surrogate escape, has none here (nested is true): only its
    // kind is read.
    std::vector<Value> elements;
    bool nested = false;

    // The integer when it is a JSON integer from 0 to `max`; nothing otherwise.
    [[nodiscard]] std::optional<std::uint64_t> as_unsigned(std::uint64_t max) const;

    // The integer when it is a JSON integer within the signed 64-bit range; nothing otherwise.
    [[nodiscard]] std::optional<std::int64_t> as_signed() const;

    // A short description for error messages: `integer -1`, `string "x"`, `array`, ...
    [[nodiscard]] std::string describe() const;
};

// Checks the value of field `index`; returns why it is rejected, or nothing when it is taken.
using FieldSink = std::function<std::optional<std::string>(std::size_t index, const Value& value)>;

// Reads one JSON object whose members named in `keys` (compared exactly) go to `sink`;
// other members are skipped whatever their value, as often as they occur: a skipped value
// is checked against the JSON grammar only, so numbers of any size and strings holding an
// unpaired surrogate escape pass there. An array of exactly keys.size() elements is taken
// as the fields in order; a field that is an array of scalars comes with its elements
// (Value::elements). Returns which keys were seen. A number handed to the sink is an
// integer when it has no fraction or exponent and fits 64 bits, else Kind::Float with its
// text as written. Fails on a key given twice, a value the sink rejects, a string with an
// unpaired surrogate escape as a field value, a byte-order mark, anything but space, tab,
// line feed or carriage return around the value, or text that is not JSON (invalid UTF-8
// in a string included); the message names the key or value, or the line and column.
// Nesting depth is bounded by the input's size only: no recursion.
[[nodiscard]] std::expected<std::vector<bool>, std::string> read_record(
    std::string_view text, std::span<const std::string_view> keys, const FieldSink& sink);

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r escaped, other characters below
// 0x20 as \u00xx in lower-case hex, everything else as is. Bytes that are not valid UTF-8
// are written as U+FFFD so the output always stays valid JSON.
void append_string(std::string& out, std::string_view text);

}  // namespace vesk::json_strict
