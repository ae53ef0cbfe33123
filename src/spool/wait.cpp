#include "spool/wait.hpp"

#include <algorithm>
#include <utility>

#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "platform/stream.hpp"
#include "spool/spool_files.hpp"
#include "spool/spool_perch.hpp"
#include "spool/summary.hpp"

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

// What the spool's files look like from outside: existence, size and
// modification time of spool.db and of its write-ahead log. Every commit
// changes one of them, so while it stays the same there is nothing new to read
// and the wait opens nothing (an open would create the log's files where they
// are missing).
struct SpoolFiles {
    std::optional<platform::FileMetadata> database;
    std::optional<platform::FileMetadata> log;

    bool operator==(const SpoolFiles&) const = default;
};

SpoolFiles look_at_files(const std::filesystem::path& perch) {
    const auto file = [](const std::filesystem::path& path) {
        auto found = platform::metadata(path);
        // The creation time is left out: it says nothing about new content.
        if (found) found->birth_time.reset();
        return found ? std::optional(*found) : std::nullopt;
    };
    std::filesystem::path log = perch / SPOOL_FILE;
    log += WAL_SUFFIX;
    return {file(perch / SPOOL_FILE), file(log)};
}

bool has_mail(const SpoolSummary& summary, bool non_deferred) {
    return (non_deferred ? summary.pending_non_deferred : summary.pending) > 0;
}

std::expected<WaitOutcome, SpoolError> wait_in(SpoolPerch perch, const std::filesystem::path& base,
                                               std::optional<milliseconds> timeout,
                                               bool non_deferred, const platform::Wake* interrupt) {
    auto checked = perch.checked();  // once, for every look
    if (!checked) return std::unexpected(std::move(checked.error()));
    const Deadline deadline(timeout);
    // The perch directory below the caller's base, where the enqueues write
    // the marker; nothing is created.
    const auto spool_dir = checked->directory_below(base);
    std::optional<SpoolFiles> looked_at;  // the files as they were before the last look
    bool woken = true;                    // the first round always looks
    for (;;) {
        // Watch first, then look: a message sent between the look and the
        // sleep has written its marker after the watch began, and wakes it.
        auto watch = watch_for_mail(spool_dir);
        // A re-check that finds the files as they were reads nothing: only a
        // wake by the marker or a change to the files is worth an open.
        auto files = look_at_files(spool_dir);
        if (woken || files != looked_at) {
            auto summary = spool_summary(*checked, base);
            if (!summary) return std::unexpected(std::move(summary.error()));
            if (has_mail(*summary, non_deferred)) return WaitOutcome::Pending;
            // The look itself may have made the log's files. With a watch, the
            // files are taken as they are after it, so that this does not
            // cost another open (which would rewrite them): a send that ends
            // during the look writes its marker afterwards and wakes the
            // watch. Without one, as they were before it, so that such a send
            // is read at the next re-check.
            looked_at = watch ? look_at_files(spool_dir) : std::move(files);
        }
        // A process that asked to be told of stop requests wants to stop.
        if (platform::stop_requested() || (interrupt && interrupt->pending())) {
            return WaitOutcome::TimedOut;
        }
        const auto sleep = deadline.next_sleep(WAIT_RECHECK_INTERVAL);
        if (!sleep) return WaitOutcome::TimedOut;
        // A watch that fails while waiting is given up for this round like
        // one that could not be set up; the next round sets up a fresh one.
        woken = false;
        if (!watch) {
            platform::sleep_for(*sleep);
        } else if (auto changed = watch->wait(*sleep, interrupt)) {
            woken = *changed;
        } else {
            platform::sleep_for(*sleep);
        }
    }
}

}  // namespace

std::expected<WaitOutcome, SpoolError> wait_for_pending(std::string_view perch_id,
                                                        const std::filesystem::path& base,
                                                        std::optional<milliseconds> timeout,
                                                        bool non_deferred,
                                                        const platform::Wake* interrupt) {
    return wait_in(SpoolPerch::from_text(perch_id), base, timeout, non_deferred, interrupt);
}

std::expected<WaitOutcome, SpoolError> wait_for_pending(const PerchId& perch,
                                                        const std::filesystem::path& base,
                                                        std::optional<milliseconds> timeout,
                                                        bool non_deferred,
                                                        const platform::Wake* interrupt) {
    return wait_in(perch, base, timeout, non_deferred, interrupt);
}

}  // namespace vesk
