/*
 * Turns a listener's options into a hold on its perch and pane, or into the exit that says why
 * not. The checks that create nothing run first; the directory, the perch lock, the pane lock, the
 * perch's record and, for Psyche, the ready marker follow in that order. Each step returns an
 * expected value, and the first error ends the start with its ListenerExit. Until the last step
 * has succeeded, StartLeftovers stands ready to undo the directory and lock file made on the way.
 * On success both locks and the marker move into the ListenerHold, so their lifetime becomes the
 * caller's matter.
 */
#include "delivery/listener_start.hpp"

#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "delivery/owned_lock.hpp"
#include "delivery/pane_lock.hpp"
#include "delivery/poll.hpp"
#include "perch/file_names.hpp"
#include "perch/handoff_variables.hpp"
#include "perch/record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"
#include "spool/spool_files.hpp"

namespace vesk {
namespace {

using Started = std::expected<void, ListenerExit>;

std::string display(const std::filesystem::path& path) {
    return platform::path_display(path);
}

// The line reads "verb path: reason", as in "cannot write DIR/FILE: " followed by the system's
// text for the error; the status is 1.
ListenerExit cannot(std::string_view verb, const std::filesystem::path& path,
                    const std::error_code& error) {
    return {1, std::string(verb) + " " + display(path) + ": " + error.message()};
}

PerchState state_of(ListenerMode mode) {
    switch (mode) {
        case ListenerMode::Live:
            return PerchState::Live;
        case ListenerMode::Psyche:
            return PerchState::Psyche;
        case ListenerMode::Listener:
            break;
    }
    // Reached by Listener through its break, and by a value outside the enum, so that no path
    // leaves without a result.
    return PerchState::Listener;
}

// Removes what a start created unless the start succeeds: the perch lock
// file, then the perch directory when it is empty.
class StartLeftovers {
  public:
    StartLeftovers() = default;
    StartLeftovers(const StartLeftovers&) = delete;
    StartLeftovers& operator=(const StartLeftovers&) = delete;
    // The lock file goes first, since it would keep the directory from being empty. A failure is
    // ignored here: the start already returns the error that matters.
    ~StartLeftovers() {
        if (kept_) return;
        if (lock_) (void)platform::remove_file(*lock_);
        // A directory that has received a record by then is not empty, so its removal fails and it
        // stays, record included.
        if (dir_) {
            std::error_code ignored;
            std::filesystem::remove(*dir_, ignored);  // only when empty
        }
    }
    void created_dir(std::filesystem::path dir) { dir_ = std::move(dir); }
    void created_lock(std::filesystem::path lock) { lock_ = std::move(lock); }
    void keep() { kept_ = true; }

  private:
    std::optional<std::filesystem::path> dir_;
    std::optional<std::filesystem::path> lock_;
    bool kept_ = false;
};

// A listener in the foreground of the terminal it would type into reads what
// it types itself: refused, unless a caller (the live wrapper) says when the
// agent runs.
Started refuse_own_terminal(const ListenerOptions& options, const PaneState& state,
                            bool controlled) {
    // An empty tty gives nothing to compare, so such a pane is let through. A controlled listener
    // may share the terminal, because it types only while its caller says that the agent runs.
    if (controlled || state.tty.empty() || !platform::in_foreground_of(state.tty)) return {};
    return std::unexpected(ListenerExit{
        1, "pane " + options.pane +
               " is the terminal this listener runs in, in its "
               "foreground: it would type into itself; pass --pane with the agent's pane, or "
               "start the listener in the background beside the agent (vesk poll " +
               options.perch.str() + " listen --pane \"$TMUX_PANE\" & exec AGENT)"});
}

// A perch with neither record nor spool is new, or its id mistyped.
Started note_new_perch(const ListenerOptions& options, const std::filesystem::path& dir,
                       std::ostream& notes) {
    // One of the two files is enough to make the perch a known one.
    if (platform::metadata(dir / PERCH_RECORD_FILE) || platform::metadata(dir / SPOOL_FILE)) {
        return {};
    }
    if (options.require_record) {
        return std::unexpected(
            ListenerExit{1, "perch " + options.perch.str() +
                                " has no record (info.json) and no spool: not served "
                                "(--require-record)"});
    }
    notes << "vesk: note: perch " << options.perch.str()
          << " has no record (info.json) and no spool yet: serving it as a new perch; check "
             "the id, or refuse such a perch with --require-record"
          << std::endl;
    return {};
}

// Looks at the pane before anything is created, so that a refusal leaves nothing.
std::expected<PaneState, ListenerExit> pane_to_serve(const ListenerOptions& options,
                                                     Multiplexer& multiplexer, bool controlled) {
    if (options.pane.empty()) return std::unexpected(ListenerExit{1, "no pane to deliver into"});
    auto state = multiplexer.pane_state(options.pane);
    // Two levels of failure: the outer one means that the multiplexer could not be asked and
    // brings its own message, the inner empty optional means that it answered and knows no such
    // pane.
    if (!state) return std::unexpected(ListenerExit{1, state.error().message});
    if (!*state) return std::unexpected(ListenerExit{1, pane_gone_text(options.pane, multiplexer)});
    if (auto refused = refuse_own_terminal(options, **state, controlled); !refused) {
        return std::unexpected(refused.error());
    }
    return std::move(**state);
}

// The lock in `kept` when it is the lock of `path` (taken earlier in this
// process, or carried across the exec that started it); else nothing, and
// the kept one is let go.
std::optional<platform::ProcessLock> kept_lock_of(std::optional<platform::ProcessLock>* kept,
                                                  const std::filesystem::path& path) {
    if (kept == nullptr || !*kept) return std::nullopt;
    // The caller's slot is emptied before the path is compared, so the lock has one owner from
    // here on: the result when it matches, otherwise this local, which drops it on return.
    auto lock = std::exchange(*kept, std::nullopt);
    if (!lock->is_lock_of(path)) return std::nullopt;
    return lock;
}

// Takes the perch's lock in `dir`, writing this process's id there; the kept
// one when it is that lock.
std::expected<platform::ProcessLock, ListenerExit> lock_perch(
    const ListenerOptions& options, const std::filesystem::path& dir, StartLeftovers& leftovers,
    std::optional<platform::ProcessLock>* kept) {
    const auto path = dir / LISTENER_LOCK_FILE;
    if (auto held = kept_lock_of(kept, path)) return std::move(*held);
    // Must be looked at before the lock is taken, while a missing file still shows as missing. A
    // lock file that was there already, or one that belongs to a kept lock, is not noted and so
    // survives a failed start.
    if (!platform::metadata(path)) leftovers.created_lock(path);
    auto lock = take_owned_lock(path, std::to_string(platform::current_process_id()));
    if (lock) return std::move(*lock);
    if (!lock.error().held) return std::unexpected(ListenerExit{1, lock.error().message});
    // The file may have been missing at the look above and been created by another process before
    // the lock was tried. Without this, the failed start would delete the lock file under its
    // holder.
    leftovers.keep();  // the holder's
    return std::unexpected(ListenerExit{
        1,
        "perch " + options.perch.str() + " is already served by process " + lock.error().holder});
}

// Writes the perch's record when it has none, stating the listener's mode.
Started write_record_if_missing(const ListenerOptions& options, const std::filesystem::path& dir) {
    const auto path = dir / PERCH_RECORD_FILE;
    if (platform::metadata(path)) return {};
    const auto state = state_of(options.mode);
    // The mode text and the state come from the same value, so they cannot disagree. An existing
    // record never gets here and keeps whatever state it has.
    const auto record = InfoJson::make(options.perch.str(), json_text(state),
                                       platform::current_process_id(), "", state, std::nullopt);
    if (auto written = replace_file(path, to_json(record)); !written) {
        return std::unexpected(cannot("cannot write", path, written.error()));
    }
    return {};
}

}  // namespace

RemovedAtEnd::~RemovedAtEnd() {
    (void)platform::remove_file(path_);
}

// Gives "pane X does not exist (SERVER)", without the brackets when the multiplexer names no
// server.
std::string pane_gone_text(std::string_view pane, const Multiplexer& multiplexer) {
    std::string text = "pane " + std::string(pane) + " does not exist";
    if (const auto server = multiplexer.server_name(); !server.empty()) {
        text += " (" + server + ")";
    }
    return text;
}

std::expected<ListenerHold, ListenerExit> start_listener(const ListenerOptions& options,
                                                         Multiplexer& multiplexer,
                                                         std::ostream& notes, bool controlled,
                                                         ListenerLocks* kept) {
    if (options.mode == ListenerMode::Live && is_under_wrapper()) {
        // The empty message makes this exit silent; only the status tells the caller to defer.
        return std::unexpected(ListenerExit{POLL_EXIT_DEFER, {}});
    }
    const auto pane = pane_to_serve(options, multiplexer, controlled);
    if (!pane) return std::unexpected(pane.error());
    const auto dir = options.base / platform::path_from_utf8(options.perch.str());
    if (auto noted = note_new_perch(options, dir, notes); !noted) {
        return std::unexpected(noted.error());
    }
    // Declared before the locks and therefore destroyed after them: when a later step fails, the
    // locks are dropped first and the files removed afterwards.
    StartLeftovers leftovers;
    // Has to come before create_directories, after which the directory would always seem to have
    // existed.
    if (!platform::metadata(dir)) leftovers.created_dir(dir);
    if (auto made = platform::create_directories(dir); !made) {
        return std::unexpected(cannot("cannot create", dir, made.error()));
    }
    auto perch_lock = lock_perch(options, dir, leftovers, kept ? &kept->perch : nullptr);
    if (!perch_lock) return std::unexpected(perch_lock.error());
    // Built from the same base, pane state, server name and pane as the lock_pane call below, so a
    // kept lock is reused only when it is the one that call would take.
    const auto pane_path =
        pane_lock_path(options.base, *pane, multiplexer.server_name(), options.pane);
    auto pane_lock = [&]() -> std::expected<platform::ProcessLock, std::string> {
        if (auto held = kept_lock_of(kept ? &kept->pane : nullptr, pane_path)) {
            return std::move(*held);
        }
        return lock_pane(options.base, *pane, multiplexer.server_name(), options.pane,
                         options.perch, platform::current_process_id());
    }();
    if (!pane_lock) return std::unexpected(ListenerExit{1, pane_lock.error()});
    // Written only with both locks held, so a listener refused for a busy perch or pane leaves no
    // record behind.
    if (auto written = write_record_if_missing(options, dir); !written) {
        return std::unexpected(written.error());
    }
    ListenerHold hold{std::move(*perch_lock), std::move(*pane_lock), nullptr};
    if (options.mode == ListenerMode::Psyche) {
        const auto path = dir / COMPANION_READY;
        if (auto written = platform::write_file_no_follow(path, {}); !written) {
            return std::unexpected(cannot("cannot write", path, written.error()));
        }
        // Made only after the marker was written. The pointer lets the hold be moved without
        // running the destructor that deletes the marker.
        hold.ready = std::make_unique<RemovedAtEnd>(path);
    }
    // No step after this can fail the start, so from here the directory and lock file stay.
    leftovers.keep();
    return hold;
}

}  // namespace vesk
