#include "host/hook_idle.hpp"

#include "perch/home.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

// True when the perch's record says it is live with a known session.
bool is_live_with_session(const PerchId& perch) {
    const auto text = platform::read_text_file(perch_dir(perch) / PERCH_RECORD_FILE);
    if (!text) return false;
    const auto record = from_json(*text);
    return record && record->state == PerchState::Live && !record->session_id.empty();
}

bool companion_is_ready(std::string_view companion) {
    const auto dir = perch_dir(companion);
    return dir && platform::metadata(*dir / COMPANION_READY).has_value();
}

}  // namespace

void write_more_done_sentinel(const PerchId& perch) {
    const auto guard = platform::env_var(VESK_ECHO_COMMUNE);
    if (guard && !guard->empty()) return;
    if (!is_live_with_session(perch)) return;
    const auto companion = companion_id(perch.view());
    if (!companion_is_ready(companion)) return;
    // Resolved afresh: nothing is cached between the checks and the write.
    const auto dir = perch_dir(companion);
    if (!dir) return;
    // Truncated in place, so the sentinel keeps its creation time; a link
    // planted there is replaced, never written through. A failure is ignored.
    (void)platform::write_file_no_follow(*dir / MORE_DONE_SENTINEL, "");
}

void write_more_done_sentinel(std::string_view perch_text) {
    if (const auto perch = PerchId::parse(perch_text)) write_more_done_sentinel(*perch);
}

}  // namespace vesk
