// What SQLite's refusals and the spool's typed column reads report, without
// SQLite's own header: the spool's error type carries these, and the headers a
// program using the library includes must not need SQLite's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::sqlite {

// SQLite's generic error code (SQLITE_ERROR), the code of a failure made by
// this layer rather than reported by SQLite.
inline constexpr int GENERIC_ERROR = 1;

// A refusal by SQLite: primary result code, extended result code and SQLite's message.
struct Failure {
    int code = GENERIC_ERROR;
    int extended_code = GENERIC_ERROR;
    std::optional<std::string> message;

    bool operator==(const Failure&) const = default;
};

// The storage class of a value as SQLite reports it.
enum class ValueType { Integer, Real, Text, Blob, Null };

// Name of a storage class for messages: "integer", "real", "text", "blob", "null".
[[nodiscard]] std::string_view value_type_name(ValueType type);

// A column value that cannot be read as the expected type. `found` equal to
// `expected` (text) means the text is not valid UTF-8.
struct TypeMismatch {
    int column = 0;
    ValueType expected = ValueType::Null;
    ValueType found = ValueType::Null;

    bool operator==(const TypeMismatch&) const = default;
};

}  // namespace vesk::sqlite
