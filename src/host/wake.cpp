#include "host/wake.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/decimal.hpp"
#include "host/hook_idle.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"
#include "spool/frame.hpp"
#include "spool/hand_out.hpp"
#include "spool/lease.hpp"
#include "spool/spool_files.hpp"
#include "spool/summary.hpp"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a new waiter tries the lock while the older one lets it go.
constexpr milliseconds LOCK_RETRY{20};

// `text` cut to at most `bytes`, never inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
    // Past this line text[bytes] exists. The loop steps back while the first byte left out
    // continues a sequence: "aé" is 61 C3 A9, so a cut at 2 sees A9, moves to 1, sees C3 and keeps
    // "a".
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

// The non-deferred ones of `messages`, in order.
std::vector<SpooledMessage> non_deferred(std::vector<SpooledMessage> messages) {
    std::erase_if(messages, [](const SpooledMessage& message) { return message.deferred; });
    return messages;
}

// The facts a waiter looks at between waits.
class Watchman {
  public:
    // Notes the host's start time now, to tell it later from another process given the same pid;
    // pid 0 means no host is watched. The run time counts from here, so waiting for the lock uses
    // it up too.
    Watchman(const std::filesystem::path& dir, const WakeOptions& options)
        : dir_(dir),
          claim_(decimal_text(platform::current_process_id())),
          host_pid_(options.host_pid),
          host_started_(options.host_pid == 0 ? 0
                                              : platform::process_status(options.host_pid).started),
          end_(Clock::now() + options.run_time) {}

    [[nodiscard]] const std::string& claim() const { return claim_; }

    // Why the waiter must end now, if it must.
    [[nodiscard]] std::optional<WakeEnd> reason_to_end() const {
        if (platform::stop_requested()) return WakeEnd::Stopped;
        // Comes before the claim, which cannot be read once the directory is gone.
        if (!platform::metadata(dir_)) return WakeEnd::Forgotten;
        const auto claimed = platform::read_text_file(dir_ / WAKE_CLAIM_FILE);
        // Only a readable claim with other text means a newer waiter; a claim that cannot be read
        // does not end this one.
        if (claimed && *claimed != claim_) return WakeEnd::Superseded;
        if (host_gone()) return WakeEnd::HostGone;
        if (Clock::now() >= end_) return WakeEnd::TimedOut;
        return std::nullopt;
    }

    // How long to wait before the next look: at most `slice`, never past the end.
    [[nodiscard]] milliseconds next_wait(milliseconds slice) const {
        // Rounded up, as 0.4 ms left would otherwise become 0. With 30 ms left and a slice of 500
        // the wait is 30; past the end it is 1. The slice must be at least 1 ms for the clamp to
        // be valid.
        const auto left = std::chrono::ceil<milliseconds>(end_ - Clock::now());
        return std::clamp(left, milliseconds(1), slice);
    }

  private:
    [[nodiscard]] bool host_gone() const {
        if (host_pid_ == 0) return false;
        // A process whose parent has ended gets another parent or none, so a changed parent id is
        // enough to tell.
        if (platform::parent_process_id() != host_pid_) return true;
        const auto status = platform::process_status(host_pid_);
        // A start time of 0 counts as unknown and proves nothing; two known times that differ mean
        // the pid now belongs to another process.
        return !status.running ||
               (host_started_ != 0 && status.started != 0 && status.started != host_started_);
    }

    std::filesystem::path dir_;
    std::string claim_;
    std::uint32_t host_pid_;
    std::int64_t host_started_;
    Clock::time_point end_;
};

// Writes `messages` to `output`: their wake_text, or the one too long for
// it as long_wake_text after its held file.
std::expected<void, std::string> write_wake(const std::filesystem::path& dir,
                                            const std::vector<SpooledMessage>& messages,
                                            const HookOutput& output) {
    if (wake_messages_that_fit(messages) == messages.size()) return output(wake_text(messages));
    const auto& message = messages.front();
    const auto file = write_held_message(dir, message);
    if (!file) return std::unexpected(file.error());
    return output(long_wake_text(message, *file));
}

// A watcher that runs, ready before mail comes so that no start lies between
// the mail and the wake: the one in `watcher` while it still runs, else a new
// one (options.watcher). Its holder identity, for the lease.
std::expected<LeaseHolder, std::string> running_watcher(
    std::optional<platform::DetachedChild>& watcher, const WakeOptions& wake) {
    if (watcher) {
        const auto status = platform::process_status(watcher->pid());
        if (status.running) return LeaseHolder{watcher->pid(), status.started};
        watcher.reset();
    }
    auto started = platform::DetachedChild::start(wake.watcher);
    if (!started) {
        return std::unexpected(
            "cannot start the watcher " +
            (wake.watcher.empty() ? std::string("(none given)") : wake.watcher.front()) + ": " +
            started.error().message());
    }
    const auto status = platform::process_status(started->pid());
    if (!status.running) return std::unexpected("the watcher ended as it started");
    watcher = std::move(*started);
    return LeaseHolder{watcher->pid(), status.started};
}

// Hands out what fits of the pending non-deferred messages under a lease held
// by the watcher (started when none runs), tells the watcher the token and
// writes the text. Delivered with 0 when another reader took them first.
std::expected<WakeOutcome, std::string> hand_out_once(
    const PerchId& perch, const std::filesystem::path& base, const WakeOptions& wake,
    std::optional<platform::DetachedChild>& watcher, const HookOutput& output) {
    const auto looked = pending_messages(perch, base);
    if (!looked) return std::unexpected(looked.error().describe());
    const auto waiting = non_deferred(*looked);
    if (waiting.empty()) return WakeOutcome{WakeEnd::Delivered, 0, std::nullopt};

    const auto holder = running_watcher(watcher, wake);
    if (!holder) return std::unexpected(holder.error());
    const HandOutOptions options{DrainScope::NonDeferred, DEFAULT_LEASE_DURATION,
                                 std::max<std::size_t>(wake_messages_that_fit(waiting), 1),
                                 *holder};
    auto lease =
        hand_out_to_fit(perch, options, base, [](const std::vector<SpooledMessage>& messages) {
            return wake_messages_that_fit(messages);
        });
    if (!lease) return std::unexpected(lease.error().message);
    if (lease->empty()) return WakeOutcome{WakeEnd::Delivered, 0, std::nullopt};
    const auto count = lease->messages().size();
    // From here the watcher can settle the lease whatever becomes of this process.
    if (auto told = watcher->send(decimal_text(lease->token()) + "\n"); !told) {
        return std::unexpected(
            put_back_report("cannot tell the watcher the lease: " + told.error().message(), count,
                            lease->put_back()));
    }
    // A stop asked for now puts the messages back rather than sending them.
    if (platform::stop_requested()) {
        (void)lease->put_back();
        return WakeOutcome{WakeEnd::Stopped, 0, std::nullopt};
    }
    if (auto written = write_wake(base / perch.str(), lease->messages(), output); !written) {
        return std::unexpected(put_back_report(written.error(), count, lease->put_back()));
    }
    lease->leave();
    auto told = std::move(watcher);
    return WakeOutcome{WakeEnd::Delivered, count, std::move(told)};
}

}  // namespace

milliseconds wake_run_time(std::chrono::seconds host_timeout) {
    using std::chrono::seconds;
    // A tenth of the timeout, within 5 to 60 seconds: 30 s gives a margin of 5 and a run of 25,
    // 100 s gives 10 and 90, 3600 s gives 60 and 3540.
    const seconds margin = std::clamp(host_timeout / 10, seconds(5), seconds(60));
    // Keeps the run time from going negative; with 0 the first check in serve_wake already finds
    // the time used up.
    if (host_timeout <= margin) return milliseconds(0);
    return host_timeout - margin;
}

std::string wake_text(const std::vector<SpooledMessage>& messages) {
    std::string text;
    for (const auto& message : messages) {
        text += frame_message(message.from_id, message.body);
        text.push_back('\n');
    }
    return text;
}

// Counts from the front and stops at the first message that does not fit, even if a later one
// would, so order is kept. The + 1 is the line feed wake_text adds to each frame; the two must
// change together. Were the cap 100, frames of 40, 30 and 30 bytes would give 41, 72 and 103, so 2
// fit.
std::size_t wake_messages_that_fit(const std::vector<SpooledMessage>& messages) {
    std::size_t length = 0;
    std::size_t count = 0;
    for (const auto& message : messages) {
        length += frame_message(message.from_id, message.body).size() + 1;
        if (length >= HOST_OUTPUT_CAP) break;
        ++count;
    }
    return count;
}

std::string long_wake_text(const SpooledMessage& message, const std::filesystem::path& file) {
    // Built first because its length counts against the cap as well.
    const std::string note = "\n\n[The message goes on: all " + decimal_text(message.body.size()) +
                             " bytes of it are in " + platform::path_display(file) + "]\n";
    std::size_t preview = LONG_MESSAGE_PREVIEW_BYTES;
    // Halves the preview until the text is under the cap. Integer halving reaches 0, where the
    // text is returned whatever its length, so the loop ends.
    for (;;) {
        std::string text =
            frame_message(message.from_id, utf8_prefix(message.body, preview)) + note;
        if (text.size() < HOST_OUTPUT_CAP || preview == 0) return text;
        preview /= 2;
    }
}

std::expected<WakeOutcome, std::string> serve_wake(const PerchId& perch, const WakeOptions& options,
                                                   const HookOutput& output) {
    write_more_done_sentinel(perch);
    const auto base = veskery_dir();
    const auto dir = base / perch.str();
    if (!platform::metadata(dir)) return WakeOutcome{WakeEnd::Forgotten, 0, std::nullopt};
    const Watchman watchman(dir, options);

    // The claim, then the marker, which wakes an older waiter at once.
    const auto claim_file = dir / WAKE_CLAIM_FILE;
    if (auto written = platform::write_file_no_follow(claim_file, watchman.claim()); !written) {
        return std::unexpected("cannot write " + platform::path_display(claim_file) + ": " +
                               written.error().message());
    }
    touch_has_messages(perch);

    // The lock, once the older waiter has let it go.
    const auto lock_file = dir / WAKE_LOCK_FILE;
    std::optional<platform::ProcessLock> lock;
    for (;;) {
        if (const auto end = watchman.reason_to_end()) return WakeOutcome{*end, 0, std::nullopt};
        auto taken = platform::ProcessLock::try_acquire(lock_file);
        if (!taken) {
            return std::unexpected("cannot take " + platform::path_display(lock_file) + ": " +
                                   taken.error().message());
        }
        if (taken->has_value()) {
            lock = std::move(*taken);
            break;
        }
        platform::sleep_for(LOCK_RETRY);
    }
    if (auto written = lock->write(watchman.claim()); !written) {
        return std::unexpected("cannot write " + platform::path_display(lock_file) + ": " +
                               written.error().message());
    }

    // Messages a killed waiter (or another reader) held are pending again.
    if (auto recovered = recover_leases(perch, base); !recovered) {
        return std::unexpected(recovered.error().describe());
    }

    std::optional<platform::DetachedChild> watcher;
    for (bool woken = true;;) {
        // Started before the watch and the look, so that mail finds it running.
        if (auto ready = running_watcher(watcher, options); !ready) {
            return std::unexpected(ready.error());
        }
        // Watch first, then look: a message sent after the look wakes the watch.
        auto watch = platform::DirectoryWatch::open(dir, HAS_MESSAGES_MARKER);
        if (const auto end = watchman.reason_to_end()) return WakeOutcome{*end, 0, std::nullopt};
        // A slice that passed without a wake: a holder that ended meanwhile
        // (a watcher killed before it was told its token) leaves mail that
        // only a recovery makes pending again.
        if (!woken) {
            if (auto recovered = recover_leases(perch, base); !recovered) {
                return std::unexpected(recovered.error().describe());
            }
        }
        const auto summary = spool_summary(perch, base);
        if (!summary) return std::unexpected(summary.error().describe());
        if (summary->pending_non_deferred > 0) {
            auto handed = hand_out_once(perch, base, options, watcher, output);
            if (!handed || handed->end != WakeEnd::Delivered || handed->delivered > 0) {
                return handed;
            }
            // Another reader holds them: they come back, or go, with a marker.
        }
        const auto slice = watchman.next_wait(options.check_interval);
        woken = watch && watch->wait(slice);
        if (!watch) platform::sleep_for(slice);
    }
}

WakeReport read_wake_report(std::string_view received) {
    WakeReport report;
    const auto line_end = received.find('\n');
    if (line_end == std::string_view::npos || line_end == 0) return report;
    std::int64_t token = 0;
    for (const char digit : received.substr(0, line_end)) {
        if (digit < '0' || digit > '9' ||
            token > (std::numeric_limits<std::int64_t>::max() - (digit - '0')) / 10)
            return report;
        token = token * 10 + (digit - '0');
    }
    report.token = token;
    report.written = received.substr(line_end + 1) == std::string_view(&WAKE_WRITTEN_BYTE, 1);
    return report;
}

std::expected<WakeWatched, std::string> watch_wake(const PerchId& perch, platform::Stream pipe) {
    // The token line and the byte: anything longer is not what a waiter sends.
    constexpr std::size_t most = 32;
    std::string received;
    char buffer[64];
    for (;;) {
        const auto got = platform::read_some(pipe, buffer);
        if (!got) return std::unexpected("cannot read the waiter's pipe: " + got.error().message());
        if (*got == 0) break;
        if (received.size() < most) received.append(buffer, std::min(*got, most));
    }
    const auto report = read_wake_report(received);
    if (!report.token) return WakeWatched{};
    const auto base = veskery_dir();
    if (report.written) {
        auto released = release_lease(perch, base, *report.token);
        if (!released) return std::unexpected(released.error().describe());
        return WakeWatched{WakeSettled::Released, *released};
    }
    auto back = put_back_lease(perch, base, *report.token);
    if (!back) return std::unexpected(back.error().describe());
    if (back->returned > 0) touch_has_messages(perch.view());
    return WakeWatched{WakeSettled::PutBack, back->returned};
}

}  // namespace vesk
