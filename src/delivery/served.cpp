#include "delivery/served.hpp"

#include "perch/file_names.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"

namespace vesk {

bool listener_serves(std::string_view perch, const std::filesystem::path& base) {
    const auto lock_path = base / platform::path_from_utf8(perch) / LISTENER_LOCK_FILE;
    if (!platform::metadata(lock_path)) return false;
    const auto lock = platform::ProcessLock::try_acquire(lock_path);
    return lock && !lock->has_value();
}

bool listener_gone(std::string_view perch, const std::filesystem::path& base) {
    const auto text =
        platform::read_text_file(base / platform::path_from_utf8(perch) / PERCH_RECORD_FILE);
    if (!text) return false;
    const auto record = from_json(*text);
    return record && record->state == PerchState::Listener && !listener_serves(perch, base);
}

}  // namespace vesk
