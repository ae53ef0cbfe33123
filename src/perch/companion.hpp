// The Psyche companion of a perch: the perch whose id is the perch id
// followed by "-psyche".
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// The perch id followed by "-psyche", also when it already ends in it.
[[nodiscard]] std::string companion_id(std::string_view perch_id);

}  // namespace vesk
