/*
 * Finds the known word closest to a mistyped one. nearest_word measures each candidate with
 * edit_distance and, when none is near enough, falls back to the first that begins with the typed
 * text. The returned view refers to the candidate's characters, which the caller must keep alive.
 */
#include "cli/suggest.hpp"

#include <algorithm>
#include <vector>

namespace vesk::cli {
namespace {

// The most edits a suggestion may be away from the typed word.
constexpr std::size_t MAX_SUGGESTION_EDITS = 2;

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Rows of the optimal string alignment table: two before the current one.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // Two swapped neighbours count as one edit: "sned" is 1 away from "send", not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // Rotates the rows; the oldest becomes scratch space and is overwritten in the next round.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::optional<std::string_view> nearest_word(std::string_view word,
                                             std::span<const std::string_view> candidates) {
    std::optional<std::string_view> best;
    std::size_t best_distance = MAX_SUGGESTION_EDITS + 1;
    for (const auto candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        // The strict comparison keeps the earliest of equal candidates. The length test rejects
        // "ab" for "cd", where every letter would change.
        if (distance < best_distance && distance < word.size()) {
            best = candidate;
            best_distance = distance;
        }
    }
    if (best || word.empty()) return best;
    // Catches abbreviations: "reg" is 5 edits from "register" but begins it.
    for (const auto candidate : candidates) {
        if (candidate.starts_with(word)) return candidate;
    }
    return std::nullopt;
}

}  // namespace vesk::cli
