/*
 * Reads one JSON object or fixed-length array without building a document, and writes strings in
 * JSON form. read_record screens the raw text, then drives RecordReader through the library's SAX
 * parser. Values directly inside the top-level container go to the caller's sink with the index of
 * their key; deeper ones are parsed but dropped. A handler that returns false stops the parse, and
 * the message left in error_ becomes the result. append_string also serves the error messages,
 * which quote keys and strings through it.
 */
#include "common/json_strict.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/utf8.hpp"

namespace vesk::json_strict {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string json_quoted(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

template <typename Integer>
std::string decimal(Integer value) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars has
    // room enough; it writes no terminating NUL, hence the end pointer below.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Tracks the nesting depth, hands each member value of the top-level object
// (or each element of the top-level array) to the sink, and skips the
// contents of nested values.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    RecordReader(std::span<const std::string_view> keys, const FieldSink& sink)
        : keys_(keys), sink_(sink), seen_(keys.size(), false) {}

    const std::string& error() const { return error_; }
    std::vector<bool>& seen() { return seen_; }

    bool null() override { return scalar(Value{}); }

    bool boolean(bool value) override {
        Value v;
        v.kind = Value::Kind::Boolean;
        v.boolean = value;
        return scalar(std::move(v));
    }

    bool number_integer(number_integer_t value) override {
        Value v;
        // The library reports "-0" as a signed integer; it becomes Unsigned 0 here, so that Signed
        // means strictly negative.
        if (value >= 0) {
            v.kind = Value::Kind::Unsigned;
            v.unsigned_value = static_cast<std::uint64_t>(value);
        } else {
            v.kind = Value::Kind::Signed;
            v.signed_value = value;
        }
        return scalar(std::move(v));
    }

    bool number_unsigned(number_unsigned_t value) override {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsigned_value = value;
        return scalar(std::move(v));
    }

    bool number_float(number_float_t, const string_t& written) override {
        Value v;
        // The text is kept instead of the double, so no digits are lost to rounding. An integer
        // beyond 64 bits also arrives here: 18446744073709551616 becomes a Float, which
        // as_unsigned refuses.
        v.kind = Value::Kind::Float;
        v.text = written;
        return scalar(std::move(v));
    }

    bool string(string_t& value) override {
        Value v;
        v.kind = Value::Kind::String;
        v.text = std::move(value);
        return scalar(std::move(v));
    }

    bool binary(binary_t&) override { return fail("unexpected binary value"); }

    bool start_object(std::size_t) override { return open(Value::Kind::Object); }

    bool end_object() override {
        --depth_;
        return true;
    }

    bool start_array(std::size_t) override { return open(Value::Kind::Array); }

    bool end_array() override {
        // An array closing at depth 1 is the top-level one. This catches too few elements, such as
        // [1,2] for three keys; deliver has already refused too many. Nested arrays may have any
        // length.
        if (depth_ == 1 && elements_ != keys_.size()) {
            return fail("array of " + decimal(elements_) + " elements, expected " +
                        decimal(keys_.size()));
        }
        --depth_;
        return true;
    }

    bool key(string_t& name) override {
        if (depth_ != 1) return true;
        // Clearing the slot first leaves the value of an unknown key undelivered instead of giving
        // it to the previous key's field. Unknown keys may repeat; only listed ones are checked
        // for duplicates.
        slot_.reset();
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] != name) continue;
            if (seen_[i]) return fail("duplicate key " + json_quoted(name));
            seen_[i] = true;
            slot_ = i;
            break;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest
        // names the line, column and offending token.
        std::string_view message = ex.what();
        if (const auto end = message.find("] "); message.starts_with('[') && end != message.npos) {
            message.remove_prefix(end + 2);
        }
        return fail(std::string(message));
    }

  private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // At depth 1 the new container is itself a member or element, so it is delivered once, as a
    // Value with only its kind set, before its contents are skipped.
    bool open(Value::Kind kind) {
        if (depth_ == 0) {
            top_is_array_ = kind == Value::Kind::Array;
        } else if (depth_ == 1) {
            Value v;
            v.kind = kind;
            if (!deliver(v)) return false;
        }
        ++depth_;
        return true;
    }

    bool scalar(Value v) {
        if (depth_ == 0) return fail("expected a JSON object, found " + v.describe());
        if (depth_ == 1) return deliver(v);
        return true;
    }

    bool deliver(const Value& v) {
        if (top_is_array_) {
            if (elements_ == keys_.size()) {
                return fail("array of more than " + decimal(keys_.size()) + " elements, expected " +
                            decimal(keys_.size()));
            }
            // Array elements take slots by position: with keys a, b and c, the second element gets
            // slot 1.
            slot_ = elements_++;
            seen_[*slot_] = true;
        }
        if (!slot_) return true;
        if (auto rejected = sink_(*slot_, v)) return fail(std::move(*rejected));
        return true;
    }

    std::span<const std::string_view> keys_;
    const FieldSink& sink_;
    std::vector<bool> seen_;
    std::size_t depth_ = 0;
    bool top_is_array_ = false;
    std::size_t elements_ = 0;
    std::optional<std::size_t> slot_;  // the field the next depth-1 value belongs to
    std::string error_;
};

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char lead) {
    // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF. The bytes
    // that follow are not looked at here; append_string leaves them to is_valid_utf8.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::optional<std::uint64_t> Value::as_unsigned(std::uint64_t max) const {
    // max is inclusive. A negative integer or a number written 1.0 gives nothing, since neither
    // has the Unsigned kind.
    if (kind != Kind::Unsigned || unsigned_value > max) return std::nullopt;
    return unsigned_value;
}

// Both integer kinds count, because the reader stores 0 and up as Unsigned: 9223372036854775807 is
// returned, 9223372036854775808 gives nothing.
std::optional<std::int64_t> Value::as_signed() const {
    if (kind == Kind::Signed) return signed_value;
    if (kind == Kind::Unsigned &&
        unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(unsigned_value);
    }
    return std::nullopt;
}

std::string Value::describe() const {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return boolean ? "boolean true" : "boolean false";
        case Kind::Signed:
            return "integer " + decimal(signed_value);
        case Kind::Unsigned:
            return "integer " + decimal(unsigned_value);
        case Kind::Float:
            return "number " + text;
        case Kind::String:
            return "string " + json_quoted(text);
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

// Returns one flag per key, telling which were present. A missing object member is no error here,
// so the caller must check the flags; after an array all are true. The sink may already have
// received values when a later error makes the read fail.
std::expected<std::vector<bool>, std::string> read_record(std::string_view text,
                                                          std::span<const std::string_view> keys,
                                                          const FieldSink& sink) {
    // The JSON library skips a leading byte-order mark; it is not part of a JSON text.
    if (text.starts_with(kByteOrderMark)) {
        return std::unexpected(std::string("byte-order mark at byte 0, expected a JSON value"));
    }
    // The JSON library takes a NUL byte for the end of the input; in JSON text
    // it is never allowed, not even inside a string.
    if (const auto nul = text.find('\0'); nul != text.npos) {
        return std::unexpected("NUL byte at byte " + decimal(nul));
    }
    RecordReader reader(keys, sink);
    // sax_parse also refuses anything but whitespace after the first value, so two records in one
    // text fail.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) {
        return std::unexpected(reader.error());
    }
    return std::move(reader.seen());
}

// Appends to out without clearing it. Valid UTF-8 is copied unescaped, and each invalid byte
// becomes its own U+FFFD: E2 82 followed by A yields two replacement characters and then the A.
void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = sequence_length(c);
            if (length != 0 && is_valid_utf8(text.substr(i, length))) {
                out.append(text.substr(i, length));
                i += length;
            } else {
                out.append("\xEF\xBF\xBD");
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    // The high and low halves of the byte give the last two digits: 1F ends in 1
                    // and f.
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace vesk::json_strict
