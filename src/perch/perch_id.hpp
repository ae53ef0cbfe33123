// A perch id that has passed the identifier check: the type that code taking
// ids from outside (the tool's arguments, directory names) holds, so that an
// id is checked once, where its text enters, and never again downstream.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

// Holds only text that validate_id accepts (1 to 64 ASCII letters, digits,
// '-' or '_', not beginning with '-'): such text is one path component and
// one word of a command as it stands. There is no other way to make one than
// parse(), and no default value. Compared and ordered as its text.
class PerchId {
  public:
    // The id spelled by `text`, unchanged (case is kept: "A1" and "a1" are two
    // ids). Fails with an unchanged copy of `text` when validate_id rejects it.
    [[nodiscard]] static std::expected<PerchId, std::string> parse(std::string_view text);

    [[nodiscard]] const std::string& str() const noexcept { return text_; }
    [[nodiscard]] std::string_view view() const noexcept { return text_; }

    auto operator<=>(const PerchId&) const = default;

  private:
    explicit PerchId(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

}  // namespace vesk
