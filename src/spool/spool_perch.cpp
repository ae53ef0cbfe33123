#include "spool/spool_perch.hpp"

#include "perch/home.hpp"
#include "platform/paths.hpp"

namespace vesk {

std::expected<SpoolPerch, SpoolError> SpoolPerch::checked() const {
    if (checked_) return *this;
    // The id becomes one path component; "..", separators and the like could
    // reach outside the base.
    if (auto plain = check_path_component(text_); !plain) {
        return std::unexpected(SpoolError{std::move(plain.error())});
    }
    return SpoolPerch(text_, true);
}

std::filesystem::path SpoolPerch::directory_below(const std::filesystem::path& base) const {
    return base / platform::path_from_utf8(text_);
}

}  // namespace vesk
