/*
 * Derives the companion's id by appending COMPANION_SUFFIX, so "a" gives "a-psyche".
 */
#include "perch/companion.hpp"

#include "perch/file_names.hpp"

namespace vesk {

std::string companion_id(std::string_view perch_id) {
    std::string id(perch_id);
    id.append(COMPANION_SUFFIX);
    return id;
}

}  // namespace vesk
