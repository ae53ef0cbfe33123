// The live wrapper's own account, `live.log` in the perch directory: one
// line per event (starts, restarts with exit statuses, fires, handoffs,
// delivery notes), each behind the local time. Nothing of it goes to the
// terminal, which belongs to the agent.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"

namespace vesk {

// "YYYY-MM-DD HH:MM:SS+HHMM" for a local time.
[[nodiscard]] std::string log_time_text(const platform::LocalDateTime& local);

// The name under which an earlier log is kept: "live-YYYYMMDD-HHMMSS.log".
[[nodiscard]] std::string kept_log_name(const platform::LocalDateTime& local);

// Safe to use from several threads: each line is appended whole.
class LiveLog {
  public:
    // The log at `path`. With `keep_previous`, first moves what the file
    // holds (keep_log_file) into `logs/` beside it under kept_log_name of
    // now, numbered when that name is taken; a handoff successor continues
    // its predecessor's log instead.
    LiveLog(std::filesystem::path path, bool keep_previous);

    // Appends "<time> <text>\n". Fails with the error of the write, which is
    // also remembered for first_failure().
    [[nodiscard]] std::expected<void, std::error_code> line(std::string_view text);

    // Appends the line; a failure is only remembered (the wrapper carries on
    // and reports it when it ends).
    void note(std::string_view text);

    // The first failed write, if any.
    [[nodiscard]] std::error_code first_failure();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::error_code first_failure_;
};

}  // namespace vesk
