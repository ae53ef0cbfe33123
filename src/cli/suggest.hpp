// The nearest of a set of words to a mistyped one, for "did you mean".
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vesk::cli {

// Edits between two words: insertions, deletions, substitutions and swaps of
// two neighbouring characters, each counting one ("sned" is one from "send").
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `word`, when it is near enough to be what was
// meant: at most two edits, and fewer than the word has characters; or one of
// which `word` is the beginning. The first such candidate on a tie; nothing
// when none is near.
[[nodiscard]] std::optional<std::string_view> nearest_word(
    std::string_view word, std::span<const std::string_view> candidates);

}  // namespace vesk::cli
