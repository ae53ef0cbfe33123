#include "common/wait.hpp"

#include <algorithm>
#include <utility>

#include "common/file_names.hpp"
#include "common/platform.hpp"
#include "common/spool_summary.hpp"
#include "common/veskery.hpp"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// When the wait ends; none for a wait without end.
class Deadline {
  public:
    explicit Deadline(std::optional<milliseconds> timeout) {
        if (!timeout) return;
        const auto now = Clock::now();
        const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now);
        // Too far to represent: as good as for ever.
        if (*timeout < room) end_ = now + std::max(*timeout, milliseconds::zero());
    }

    // How long to sleep before the next look: at most `slice`, the time left
    // rounded up to whole milliseconds; nothing once the deadline has passed.
    [[nodiscard]] std::optional<milliseconds> next_sleep(milliseconds slice) const {
        if (!end_) return slice;
        const auto left = std::chrono::ceil<milliseconds>(*end_ - Clock::now());
        if (left <= milliseconds::zero()) return std::nullopt;
        return std::min(left, slice);
    }

  private:
    std::optional<Clock::time_point> end_;
};

// A watch that wakes when the marker is written into `perch`, or, while that
// directory is missing, when it is created in its parent. Nothing when
// neither can be watched: the caller then relies on its re-checks alone.
std::optional<platform::DirectoryWatch> watch_for_mail(const std::filesystem::path& perch) {
    // A directory that appears between the two attempts is tried again, so
    // that a watch on the parent is only kept while the directory is missing.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto marker = platform::DirectoryWatch::open(perch, HAS_MESSAGES_MARKER)) {
            return std::move(*marker);
        }
        auto parent = platform::DirectoryWatch::open(perch.parent_path(), perch.filename());
        if (!parent) return std::nullopt;
        if (!platform::metadata(perch)) return std::move(*parent);
    }
    return std::nullopt;
}

bool has_mail(const SpoolSummary& summary, bool non_deferred) {
    return (non_deferred ? summary.pending_non_deferred : summary.pending) > 0;
}

}  // namespace

std::expected<WaitOutcome, SpoolError> wait_for_pending(std::string_view perch_id,
                                                        const std::filesystem::path& base,
                                                        std::optional<milliseconds> timeout,
                                                        bool non_deferred) {
    auto perch = perch_dir(perch_id);
    if (!perch) return std::unexpected(SpoolError{perch.error()});
    const Deadline deadline(timeout);
    for (;;) {
        // Watch first, then look: a message sent between the look and the
        // sleep has written its marker after the watch began, and wakes it.
        auto watch = watch_for_mail(*perch);
        auto summary = spool_summary(perch_id, base);
        if (!summary) return std::unexpected(std::move(summary.error()));
        if (has_mail(*summary, non_deferred)) return WaitOutcome::Pending;
        // A process that asked to be told of stop requests wants to stop.
        if (platform::stop_requested()) return WaitOutcome::TimedOut;
        const auto sleep = deadline.next_sleep(WAIT_RECHECK_INTERVAL);
        if (!sleep) return WaitOutcome::TimedOut;
        // A watch that fails while waiting is given up for this round like
        // one that could not be set up; the next round sets up a fresh one.
        if (!watch || !watch->wait(*sleep)) platform::sleep_for(*sleep);
    }
}

}  // namespace vesk
