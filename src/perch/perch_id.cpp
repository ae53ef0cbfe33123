/*
 * Lets text become a PerchId only after validate_id accepts it; rejected text comes back as the
 * error.
 */
#include "perch/perch_id.hpp"

#include "perch/id_validate.hpp"

namespace vesk {

std::expected<PerchId, std::string> PerchId::parse(std::string_view text) {
    if (auto valid = validate_id(text); !valid) return std::unexpected(std::move(valid.error()));
    return PerchId(std::string(text));
}

}  // namespace vesk
