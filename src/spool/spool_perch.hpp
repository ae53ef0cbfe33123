// The perch a spool operation is for, checked at most once. The public
// operations take the perch id as text or as a PerchId; inside the spool both
// become a SpoolPerch. Text is checked as one plain path component where the
// operation first opens or looks at the spool (after the operation's own
// refusals, which come first as they always have); a PerchId always is one
// and is never checked again. Internal to the spool (not installed). It holds
// a view of the caller's text: it lives within the call that made it.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "perch/perch_id.hpp"
#include "spool/spool.hpp"
#include "spool/summary.hpp"

namespace vesk {

class SpoolPerch {
  public:
    // A PerchId, checked by its type; implicit, so that an operation's
    // PerchId form hands its id on as it is.
    SpoolPerch(const PerchId& id) noexcept : text_(id.view()), checked_(true) {}

    // A perch id given as text, not yet checked.
    [[nodiscard]] static SpoolPerch from_text(std::string_view text) noexcept {
        return SpoolPerch(text, false);
    }

    // Text that checked() accepted before, within this operation or (a
    // lease's own copy of its perch id) the hand-out that made it.
    [[nodiscard]] static SpoolPerch checked_before(std::string_view text) noexcept {
        return SpoolPerch(text, true);
    }

    // This perch, checked: itself when it is checked already, otherwise its
    // text checked as one plain path component; fails with InvalidPerchId
    // (carrying the text) when it is not one.
    [[nodiscard]] std::expected<SpoolPerch, SpoolError> checked() const;

    // The perch's directory below `base`: the id joined as one path component.
    // Only for a checked perch (a PerchId, or a result of checked()).
    [[nodiscard]] std::filesystem::path directory_below(const std::filesystem::path& base) const;

    [[nodiscard]] std::string_view text() const noexcept { return text_; }

  private:
    SpoolPerch(std::string_view text, bool checked) noexcept : text_(text), checked_(checked) {}

    std::string_view text_;
    bool checked_;
};

// spool_summary for a SpoolPerch: for wait_for_pending, which checks its perch
// once and then looks at its spool many times.
[[nodiscard]] std::expected<SpoolSummary, SpoolError> spool_summary(
    SpoolPerch perch, const std::filesystem::path& base);

}  // namespace vesk
