// The idle hook's one lasting effect: the empty `.more-done` sentinel in the
// perch directory of the perch's Psyche companion, which tells the live
// wrapper that the agent went idle.
#pragma once

#include <string>
#include <string_view>

#include "perch/companion.hpp"
#include "perch/file_names.hpp"
#include "perch/perch_id.hpp"

namespace vesk {

// A non-empty value keeps the idle hook from writing the sentinel.
inline constexpr std::string_view VESK_ECHO_COMMUNE = "VESK_ECHO_COMMUNE";

// Writes `.more-done` (zero bytes, created or truncated in place) into the
// companion's perch directory when VESK_ECHO_COMMUNE is not set to a non-empty
// value, the perch's `info.json` is a record in state `live` with a non-empty
// session id, and the companion's `ready` exists. Any unmet condition or
// file-system error ends the call quietly with no effect. Stops the process
// only where perch_dir does (home or "veskery" cannot be created).
void write_more_done_sentinel(const PerchId& perch);

// The same for a perch id given as text, parsed once: text that is not a
// perch id (PerchId::parse) ends the call quietly with no effect.
void write_more_done_sentinel(std::string_view perch_text);

}  // namespace vesk
