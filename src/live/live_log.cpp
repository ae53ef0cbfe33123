/*
 * Stamps each event with the local time and appends it as one line to a single file. The
 * constructor moves an earlier log aside before a line can be written. line() builds its entry
 * first and holds the mutex for both the append and the record of the first error, which
 * first_failure() reads under the same mutex.
 */
#include "live/live_log.hpp"

#include <cstdio>
#include <cstdlib>

#include "live/live_files.hpp"
#include "live/log_relocation.hpp"
#include "perch/file_names.hpp"

namespace vesk {

std::string log_time_text(const platform::LocalDateTime& local) {
    // The sign is printed on its own, so the offset is split as a magnitude: -12600 s gives 210
    // minutes, printed as "-0330".
    const std::int64_t offset_minutes = std::llabs(local.utc_offset_seconds) / 60;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d%c%02d%02d", local.year,
                  local.month, local.day, local.hour, local.minute, local.second,
                  local.utc_offset_seconds < 0 ? '-' : '+', static_cast<int>(offset_minutes / 60),
                  static_cast<int>(offset_minutes % 60));
    return text;
}

std::string kept_log_name(const platform::LocalDateTime& local) {
    char text[40];
    std::snprintf(text, sizeof text, "live-%04d%02d%02d-%02d%02d%02d.log", local.year, local.month,
                  local.day, local.hour, local.minute, local.second);
    return text;
}

LiveLog::LiveLog(std::filesystem::path path, bool keep_previous) : path_(std::move(path)) {
    if (keep_previous) {
        (void)keep_log_file(path_, path_.parent_path() / LOGS_DIR_NAME,
                            kept_log_name(platform::local_now()));
    }
}

std::expected<void, std::error_code> LiveLog::line(std::string_view text) {
    std::string entry = log_time_text(platform::local_now());
    entry += ' ';
    entry += text;
    entry += '\n';
    const std::lock_guard lock(mutex_);
    auto written = platform::append_file(path_, entry);
    // Later errors do not replace the first one.
    if (!written && !first_failure_) first_failure_ = written.error();
    return written;
}

std::error_code LiveLog::first_failure() {
    const std::lock_guard lock(mutex_);
    return first_failure_;
}

void LiveLog::note(std::string_view text) {
    (void)line(text);
}

}  // namespace vesk
