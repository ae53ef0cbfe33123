#include "base/json_strict.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/decimal.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace vesk::json_strict {

namespace {

// The reader is written here rather than taken from the JSON library because
// members it skips may hold values that library refuses (numbers beyond a
// double's range, strings with an unpaired surrogate escape), and a skipped
// value must never make the record unreadable.

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string json_quoted(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// A single-pass reader of one JSON text. Members named in the key list are
// decoded and handed to the sink; everything else is checked against the JSON
// grammar only, without converting numbers or requiring escapes to form
// Unicode text. Containers are skipped with an explicit stack, so nesting
// depth costs heap, not call stack.
class Reader {
  public:
    Reader(std::string_view text, std::span<const std::string_view> keys, const FieldSink& sink)
        : text_(text), keys_(keys), sink_(sink), seen_(keys.size(), false) {}

    [[nodiscard]] std::expected<std::vector<bool>, std::string> run() {
        if (!document()) return std::unexpected(std::move(error_));
        return std::move(seen_);
    }

  private:
    // A decoded string; `unpaired` when an escape left a surrogate without its
    // partner, which has no UTF-8 form (the text then lacks that code unit).
    struct Text {
        std::string text;
        bool unpaired = false;
    };

    bool document() {
        if (text_.starts_with(BYTE_ORDER_MARK)) {
            return fail("byte-order mark at byte 0, expected a JSON value");
        }
        skip_whitespace();
        if (at_end()) return syntax("unexpected end of input, expected a JSON object");
        bool ok = false;
        if (peek() == '{') {
            ok = top_object();
        } else if (peek() == '[') {
            ok = top_array();
        } else {
            const std::size_t start = pos_;
            Value value;
            if (!scalar(value)) return false;
            pos_ = start;
            return syntax("expected a JSON object, found " + value.describe());
        }
        if (!ok) return false;
        skip_whitespace();
        if (!at_end()) return syntax("unexpected " + shown(pos_) + " after the JSON value");
        return true;
    }

    bool top_object() {
        ++pos_;
        skip_whitespace();
        if (consume('}')) return true;
        while (true) {
            if (at_end() || peek() != '"') return expected("a string key");
            const std::size_t key_start = pos_;
            Text key;
            if (!string(&key)) return false;
            skip_whitespace();
            if (!consume(':')) return expected("':' after a key");
            skip_whitespace();
            std::optional<std::size_t> slot;
            if (!key.unpaired) {
                for (std::size_t i = 0; i < keys_.size(); ++i) {
                    if (keys_[i] == key.text) slot = i;
                }
            }
            if (slot) {
                if (seen_[*slot]) {
                    pos_ = key_start;
                    return syntax("duplicate key " + json_quoted(key.text));
                }
                seen_[*slot] = true;
                if (!field(*slot)) return false;
            } else if (!skip_value()) {
                return false;
            }
            skip_whitespace();
            if (consume('}')) return true;
            if (!consume(',')) return expected("',' or '}' after a member");
            skip_whitespace();
        }
    }

    bool top_array() {
        ++pos_;
        skip_whitespace();
        std::size_t elements = 0;
        if (!consume(']')) {
            while (true) {
                if (elements == keys_.size()) {
                    return syntax("array of more than " + decimal_text(keys_.size()) +
                                  " elements, expected " + decimal_text(keys_.size()));
                }
                seen_[elements] = true;
                if (!field(elements++)) return false;
                skip_whitespace();
                if (consume(']')) break;
                if (!consume(',')) return expected("',' or ']' after an element");
                skip_whitespace();
            }
        }
        if (elements != keys_.size()) {
            return syntax("array of " + decimal_text(elements) + " elements, expected " +
                          decimal_text(keys_.size()));
        }
        return true;
    }

    // Reads the value of field `index` and hands it to the sink. An array of
    // scalars comes with its elements; the contents of any other array or
    // object are skipped once its kind has been delivered.
    bool field(std::size_t index) {
        if (at_end()) return syntax("unexpected end of input, expected a value");
        const std::size_t start = pos_;
        Value value;
        if (peek() == '[') {
            value.kind = Value::Kind::Array;
            if (!scalar_elements(value)) return false;
        } else if (peek() == '{') {
            value.kind = Value::Kind::Object;
        } else if (!scalar(value)) {
            return false;
        }
        if (auto rejected = sink_(index, value)) return fail(std::move(*rejected));
        if (value.kind == Value::Kind::Object || value.nested) {
            pos_ = start;
            return skip_value();
        }
        return true;
    }

    // The elements of the array at the position into value.elements when all
    // are scalars, the position then after the array. At the first element
    // that is a container or a string with an unpaired surrogate escape, the
    // elements are dropped, value.nested is set and the position is back at
    // the array, for the caller to skip it. Fails on text that is not JSON.
    bool scalar_elements(Value& value) {
        const std::size_t start = pos_;
        const auto give_up = [&] {
            value.elements.clear();
            value.nested = true;
            pos_ = start;
            return true;
        };
        ++pos_;
        skip_whitespace();
        if (consume(']')) return true;
        while (true) {
            if (at_end()) return syntax("unexpected end of input, expected a value");
            if (peek() == '[' || peek() == '{') return give_up();
            Value element;
            if (peek() == '"') {
                Text text;
                if (!string(&text)) return false;
                if (text.unpaired) return give_up();
                element.kind = Value::Kind::String;
                element.text = std::move(text.text);
            } else if (!scalar(element)) {
                return false;
            }
            value.elements.push_back(std::move(element));
            skip_whitespace();
            if (consume(']')) return true;
            if (!consume(',')) return expected("',' or ']' after an element");
            skip_whitespace();
        }
    }

    // A string, number or literal, decoded into `value`.
    bool scalar(Value& value) {
        const char c = peek();
        if (c == '"') {
            const std::size_t start = pos_;
            Text text;
            if (!string(&text)) return false;
            if (text.unpaired) {
                pos_ = start;
                return syntax("string with an unpaired surrogate escape");
            }
            value.kind = Value::Kind::String;
            value.text = std::move(text.text);
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(&value);
        return literal(&value);
    }

    // Skips one value of any kind, checking only its grammar.
    bool skip_value() {
        std::vector<char> open;  // the closing bracket of each container entered
        while (true) {
            if (at_end()) return syntax("unexpected end of input, expected a value");
            const char c = peek();
            bool closed_value = true;
            if (c == '{' || c == '[') {
                ++pos_;
                skip_whitespace();
                const char close = c == '{' ? '}' : ']';
                if (!consume(close)) {
                    open.push_back(close);
                    if (close == '}' && !member_key()) return false;
                    closed_value = false;
                }
            } else if (c == '"') {
                if (!string(nullptr)) return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number(nullptr)) return false;
            } else if (!literal(nullptr)) {
                return false;
            }
            if (!closed_value) continue;
            // After a value: close the containers it completes, or move to the next one.
            while (true) {
                if (open.empty()) return true;
                skip_whitespace();
                if (consume(open.back())) {
                    open.pop_back();
                    continue;
                }
                if (!consume(',')) {
                    return expected(open.back() == '}' ? "',' or '}' after a member"
                                                       : "',' or ']' after an element");
                }
                skip_whitespace();
                if (open.back() == '}' && !member_key()) return false;
                break;
            }
        }
    }

    // A key of a skipped object and its colon, leaving the position at the value.
    bool member_key() {
        if (at_end() || peek() != '"') return expected("a string key");
        if (!string(nullptr)) return false;
        skip_whitespace();
        if (!consume(':')) return expected("':' after a key");
        skip_whitespace();
        return true;
    }

    // A string at the position; decoded into `out` unless it is null.
    bool string(Text* out) {
        const std::size_t start = pos_;
        ++pos_;                     // the opening quotation mark
        char32_t pending_high = 0;  // a high surrogate awaiting its low half; 0: none
        const auto settle = [&] {
            if (pending_high != 0 && out) out->unpaired = true;
            pending_high = 0;
        };
        while (true) {
            if (at_end()) {
                pos_ = start;
                return syntax("unterminated string");
            }
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                settle();
                ++pos_;
                return true;
            }
            if (c < 0x20) return syntax("control character " + shown(pos_) + " in a string");
            if (c == '\\') {
                if (pos_ + 1 >= text_.size()) {
                    pos_ = start;
                    return syntax("unterminated string");
                }
                const char e = text_[pos_ + 1];
                if (e == 'u') {
                    const auto unit = hex4(pos_ + 2);
                    if (!unit) return syntax("invalid \\u escape in a string");
                    pos_ += 6;
                    if (*unit >= 0xDC00 && *unit <= 0xDFFF && pending_high != 0) {
                        if (out) {
                            append_utf8(out->text, 0x10000 + ((pending_high - 0xD800) << 10) +
                                                       (*unit - 0xDC00));
                        }
                        pending_high = 0;
                        continue;
                    }
                    settle();
                    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                        pending_high = *unit;
                    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
                        if (out) out->unpaired = true;
                    } else if (out) {
                        append_utf8(out->text, *unit);
                    }
                    continue;
                }
                settle();
                char decoded = 0;
                switch (e) {
                    case '"':
                    case '\\':
                    case '/':
                        decoded = e;
                        break;
                    case 'b':
                        decoded = '\b';
                        break;
                    case 'f':
                        decoded = '\f';
                        break;
                    case 'n':
                        decoded = '\n';
                        break;
                    case 'r':
                        decoded = '\r';
                        break;
                    case 't':
                        decoded = '\t';
                        break;
                    default:
                        return syntax("invalid escape " + shown(pos_ + 1) + " in a string");
                }
                if (out) out->text.push_back(decoded);
                pos_ += 2;
                continue;
            }
            settle();
            if (c < 0x80) {
                if (out) out->text.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            const std::size_t length = sequence_length(c);
            if (length == 0 || pos_ + length > text_.size() ||
                !is_valid_utf8(text_.substr(pos_, length))) {
                return syntax("invalid UTF-8 " + shown(pos_) + " in a string");
            }
            if (out) out->text.append(text_.substr(pos_, length));
            pos_ += length;
        }
    }

    // Four hexadecimal digits at `at`, as a code unit.
    [[nodiscard]] std::optional<char32_t> hex4(std::size_t at) const {
        if (at + 4 > text_.size()) return std::nullopt;
        char32_t unit = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char h = text_[i];
            unit <<= 4;
            if (h >= '0' && h <= '9') {
                unit |= static_cast<char32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                unit |= static_cast<char32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                unit |= static_cast<char32_t>(h - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return unit;
    }

    // A number by the JSON grammar. An integer that fits 64 bits is decoded;
    // any other number (a fraction, an exponent, an integer of any size beyond
    // that) is kept as written, so no number is too large to read.
    bool number(Value* out) {
        const std::size_t start = pos_;
        consume('-');
        if (consume('0')) {
            // no further integer digits may follow a leading zero
        } else if (!digits()) {
            return syntax("invalid number");
        }
        bool integer = true;
        if (consume('.')) {
            integer = false;
            if (!digits()) return syntax("invalid number: digits expected after '.'");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integer = false;
            ++pos_;
            if (!consume('+')) consume('-');
            if (!digits()) return syntax("invalid number: digits expected in the exponent");
        }
        if (!at_end() && peek() >= '0' && peek() <= '9') {
            return syntax("invalid number: a leading zero is followed by a digit");
        }
        if (!out) return true;
        const std::string_view written = text_.substr(start, pos_ - start);
        const char* first = written.data();
        const char* last = written.data() + written.size();
        if (integer && written.front() == '-') {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) {
                if (value < 0) {
                    out->kind = Value::Kind::Signed;
                    out->signed_value = value;
                } else {  // "-0"
                    out->kind = Value::Kind::Unsigned;
                    out->unsigned_value = 0;
                }
                return true;
            }
        } else if (integer) {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) {
                out->kind = Value::Kind::Unsigned;
                out->unsigned_value = value;
                return true;
            }
        }
        out->kind = Value::Kind::Float;
        out->text = std::string(written);
        return true;
    }

    bool literal(Value* out) {
        for (const std::string_view word : {"true", "false", "null"}) {
            if (text_.substr(pos_).starts_with(word)) {
                pos_ += word.size();
                if (out) {
                    out->kind = word == "null" ? Value::Kind::Null : Value::Kind::Boolean;
                    out->boolean = word == "true";
                }
                return true;
            }
        }
        return syntax("unexpected " + shown(pos_) + ", expected a value");
    }

    bool digits() {
        const std::size_t start = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ != start;
    }

    void skip_whitespace() {
        while (!at_end()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
    [[nodiscard]] char peek() const { return text_[pos_]; }

    bool consume(char c) {
        if (at_end() || peek() != c) return false;
        ++pos_;
        return true;
    }

    // The byte at `at` for a message: 'x' when printable ASCII, else its hex value.
    [[nodiscard]] std::string shown(std::size_t at) const {
        if (at >= text_.size()) return "end of input";
        const auto c = static_cast<unsigned char>(text_[at]);
        if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
        std::string out = "byte 0x";
        append_hex(out, c, 2);
        return out;
    }

    bool expected(std::string_view what) {
        return syntax("unexpected " + shown(pos_) + ", expected " + std::string(what));
    }

    // Fails with `what` and the line and column (both from 1, in bytes) of the position.
    bool syntax(std::string_view what) {
        std::size_t line = 1;
        std::size_t line_start = 0;
        const std::size_t at = std::min(pos_, text_.size());
        for (std::size_t i = 0; i < at; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return fail(std::string(what) + " at line " + decimal_text(line) + ", column " +
                    decimal_text(at - line_start + 1));
    }

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    std::string_view text_;
    std::span<const std::string_view> keys_;
    const FieldSink& sink_;
    std::vector<bool> seen_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

std::optional<std::uint64_t> Value::as_unsigned(std::uint64_t max) const {
    if (kind != Kind::Unsigned || unsigned_value > max) return std::nullopt;
    return unsigned_value;
}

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
            return "integer " + decimal_text(signed_value);
        case Kind::Unsigned:
            return "integer " + decimal_text(unsigned_value);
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

std::expected<std::vector<bool>, std::string> read_record(std::string_view text,
                                                          std::span<const std::string_view> keys,
                                                          const FieldSink& sink) {
    return Reader(text, keys, sink).run();
}

void append_string(std::string& out, std::string_view text) {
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
                    append_hex(out, c, 2);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace vesk::json_strict
