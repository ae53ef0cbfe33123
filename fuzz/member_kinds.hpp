// An independent look at what a reader accepted: the JSON library reads the
// same text and reports the kind of every member of the top-level object (or
// element of a top-level array), so a target can check that no known key
// occurred twice and none held a kind its field does not take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"

namespace vesk::fuzz {

// JSON value kinds as bits, so a field's allowed kinds form one mask.
enum Kind : unsigned {
    NULL_KIND = 1u << 0,
    BOOLEAN_KIND = 1u << 1,
    UNSIGNED_KIND = 1u << 2,  // an integer >= 0 (also "-0")
    NEGATIVE_KIND = 1u << 3,  // an integer < 0
    FLOAT_KIND = 1u << 4,     // a fraction, an exponent, or an integer beyond 64 bits
    STRING_KIND = 1u << 5,
    ARRAY_KIND = 1u << 6,
    OBJECT_KIND = 1u << 7,
};

// A known key and the kinds its value may have.
struct FieldRule {
    std::string_view key;
    unsigned allowed;
};

// The top-level members as the JSON library reads them; `is_array` when the
// text is an array (then every key is empty).
struct TopLevel {
    bool is_array = false;
    std::vector<std::pair<std::string, Kind>> members;
};

class TopLevelCollector final : public nlohmann::json_sax<nlohmann::json> {
  public:
    TopLevel result;

    bool null() override { return value(NULL_KIND); }
    bool boolean(bool) override { return value(BOOLEAN_KIND); }
    bool number_integer(number_integer_t v) override {
        return value(v < 0 ? NEGATIVE_KIND : UNSIGNED_KIND);
    }
    bool number_unsigned(number_unsigned_t) override { return value(UNSIGNED_KIND); }
    bool number_float(number_float_t, const string_t&) override { return value(FLOAT_KIND); }
    bool string(string_t&) override { return value(STRING_KIND); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(OBJECT_KIND); }
    bool start_array(std::size_t) override { return open(ARRAY_KIND); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1) key_ = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool value(Kind kind) {
        if (depth_ == 1) result.members.emplace_back(key_, kind);
        return true;
    }
    bool open(Kind kind) {
        if (depth_ == 0) result.is_array = kind == ARRAY_KIND;
        value(kind);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::string key_;
};

// Aborts when `text`, which a reader accepted, holds a known key twice or a
// known member (or array element at a field's index) of a kind its rule does
// not allow. Texts the JSON library cannot read (numbers beyond a double,
// unpaired surrogate escapes in skipped values) are not judged.
inline void require_known_fields_hold(std::string_view text, std::span<const FieldRule> rules) {
    TopLevelCollector collector;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &collector)) return;
    const TopLevel& top = collector.result;
    if (top.is_array) {
        require(top.members.size() == rules.size(), "an accepted array has one element per field");
        for (std::size_t i = 0; i < rules.size() && i < top.members.size(); ++i) {
            require((top.members[i].second & rules[i].allowed) != 0,
                    "an accepted array element has a kind its field takes");
        }
        return;
    }
    for (const FieldRule& rule : rules) {
        std::size_t count = 0;
        for (const auto& [key, kind] : top.members) {
            if (key != rule.key) continue;
            ++count;
            require((kind & rule.allowed) != 0, "an accepted known key has a kind its field takes");
        }
        require(count <= 1, "an accepted text holds no known key twice");
    }
}

}  // namespace vesk::fuzz
