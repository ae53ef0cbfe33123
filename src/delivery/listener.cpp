// The listener as a machine: each state is a value, each has one function
// that acts and returns the next state. While serving it waits for mail, finds
// the pane not fit (with the reason), settles a left-over paste, pastes a
// batch or backs off after a delivery that was not confirmed; while a batch
// is held under its lease it waits for the paste to show and submits it.
#include "delivery/listener.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "delivery/draft_marks.hpp"
#include "delivery/listener_files.hpp"
#include "delivery/listener_start.hpp"
#include "delivery/pane_gate.hpp"
#include "delivery/paste_record.hpp"
#include "delivery/poll.hpp"
#include "delivery/screen_text.hpp"
#include "perch/file_names.hpp"
#include "perch/handoff_variables.hpp"
#include "perch/record.hpp"
#include "perch/serving.hpp"
#include "platform/atomic_file.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"
#include "spool/frame.hpp"
#include "spool/hand_out.hpp"
#include "spool/lease.hpp"
#include "spool/mark.hpp"
#include "spool/spool_files.hpp"
#include "spool/wait.hpp"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds LONGEST_RETRY_PAUSE{60000};
// Steps in which a pause looks for stop requests.
constexpr std::chrono::milliseconds STOP_LOOK_STEP{100};
// How long a listener whose control forbids delivery waits before it looks again.
constexpr std::chrono::milliseconds HELD_LOOK_STEP{200};

template <class... Steps>
struct Overloaded : Steps... {
    using Steps::operator()...;
};

// The states while serving.
// Nothing to type yet: waits for mail, and makes sure now and then that the
// pane still exists.
struct WaitingForMail {};
// The pane cannot take text now, for `reason`: noted once, looked at again
// after a pause.
struct PaneNotFit {
    std::string reason;
};
// A paste recorded earlier still stands in the draft, shown on the screen by
// `mark`: it is submitted as it stands before anything else is pasted.
struct LeftOverToSettle {
    PasteRecord record;
    std::string mark;
};
// The pane may take text: the pending messages are handed out as one batch
// and pasted. `rows`: the screen when the pane was found fit.
struct Pasting {
    std::vector<std::string> rows;
};
// A delivery or a left-over was not confirmed: a pause that doubles with each
// further one, then mail is waited for again.
struct BackingOff {};
struct Ended {
    ListenerExit exit;
};
using State =
    std::variant<WaitingForMail, PaneNotFit, LeftOverToSettle, Pasting, BackingOff, Ended>;

// The states of one batch while its messages are held under the lease.
// The paste has not shown, or its Enter was not taken (`why`): the pane is
// looked at after a pause, and the text submitted when it shows.
struct AwaitingPaste {
    std::string why;
};
// The text should stand in the draft: Enter until it leaves.
struct Submitting {};
enum class BatchOutcome { Submitted, NotSubmitted, PaneGone, PersonsDraft };
struct BatchEnd {
    BatchOutcome outcome = BatchOutcome::Submitted;
    std::string why;  // for every outcome but Submitted
};
using BatchState = std::variant<AwaitingPaste, Submitting, BatchEnd>;

// A batch in the pane: its text and when its paste was first reported on.
struct InFlight {
    std::string text;
    Clock::time_point since;
};

// The messages' pane texts, joined by line feeds into one paste.
std::string batch_text(const std::vector<SpooledMessage>& messages) {
    std::string text;
    for (const auto& message : messages) {
        if (!text.empty()) text.push_back('\n');
        text += pane_text(message.from_id, message.body);
    }
    return text;
}

class Listener {
  public:
    Listener(const ListenerOptions& options, Multiplexer& multiplexer, SubmitClock& clock,
             std::ostream& notes, const ListenerControl& control)
        : options_(options),
          multiplexer_(multiplexer),
          clock_(clock),
          notes_(notes),
          stopped_(control.stop_requested ? control.stop_requested
                                          : std::function<bool()>(platform::stop_requested)),
          may_deliver_(control.may_deliver ? control.may_deliver
                                           : std::function<bool()>([] { return true; })),
          finishing_(control.finish_requested ? control.finish_requested
                                              : std::function<bool()>([] { return false; })),
          controlled_(static_cast<bool>(control.may_deliver)),
          stop_wake_(control.stop_wake),
          record_path_(
              paste_record_path(options.base / platform::path_from_utf8(options.perch.str()))),
          last_pane_check_(clock.now()) {}

    ListenerExit serve() {
        // The messages of a listener that died are taken, not pending: the
        // wait would not see them. Recovered now and with every pane check.
        if (auto recovered = recover_leases(options_.perch, options_.base); !recovered) {
            return {1, recovered.error().describe()};
        }
        State state = WaitingForMail{};
        while (!std::holds_alternative<Ended>(state)) {
            state = std::visit(Overloaded{[&](const WaitingForMail&) { return wait_for_mail(); },
                                          [&](const PaneNotFit& now) { return pane_not_fit(now); },
                                          [&](const LeftOverToSettle& now) { return settle(now); },
                                          [&](const Pasting& now) { return paste_batch(now); },
                                          [&](const BackingOff&) { return back_off(finishing_); },
                                          [](const Ended& now) { return State{now}; }},
                               state);
        }
        return std::get<Ended>(state).exit;
    }

  private:
    // Between two batches: the place where a stop or a finish ends the listener.
    State wait_for_mail() {
        if (stopped_() || finishing_()) return Ended{{0, {}}};
        if (!may_deliver_()) {
            pause(HELD_LOOK_STEP);
            return WaitingForMail{};
        }
        if (clock_.now() - last_pane_check_ >= options_.pane_check) {
            auto checked = check_pane();
            if (!std::holds_alternative<WaitingForMail>(checked)) return checked;
        }
        const auto waited =
            wait_for_pending(options_.perch, options_.base, options_.wait_slice, true, stop_wake_);
        if (!waited) return Ended{{1, waited.error().describe()}};
        // The caller may have withdrawn its leave while the wait ran.
        if (!may_deliver_() || *waited == WaitOutcome::TimedOut) return WaitingForMail{};
        return look_before_typing();
    }

    // The idle pane check: the pane still exists (else the listener ends)
    // and the leases of dead holders are recovered. WaitingForMail to go on.
    State check_pane() {
        const auto state = look_at_pane();
        if (!state) return PaneNotFit{"the multiplexer did not answer: " + state.error()};
        if (!*state) {
            if (agent_left()) return WaitingForMail{};
            return Ended{{1, gone_text() + "; its messages stay pending"}};
        }
        if (auto recovered = recover_leases(options_.perch, options_.base); !recovered) {
            return Ended{{1, recovered.error().describe()}};
        }
        return WaitingForMail{};
    }

    // Mail is pending: whether the pane can take text now, and then whether
    // a recorded paste is left in its draft.
    State look_before_typing() {
        // A wake hook's waiter brings the agent its mail through the host.
        if (wake_hook_serves(options_.perch.view(), options_.base)) {
            return PaneNotFit{"the wake hook serves the perch"};
        }
        const auto state = look_at_pane();
        if (!state) return PaneNotFit{"the multiplexer did not answer: " + state.error()};
        if (!*state) return Ended{{1, gone_text() + "; its messages stay pending"}};
        if (auto refused = pane_refusal(**state, options_.program))
            return PaneNotFit{"it " + *refused};
        const auto screen = multiplexer_.capture(options_.pane);
        if (!screen) return PaneNotFit{"the multiplexer did not answer: " + screen.error().message};
        return find_left_over(screen_rows(*screen));
    }

    // A paste record left by a listener that ended before its submit (or by
    // this one, when its delivery was not confirmed). One of another pane, one
    // that cannot be parsed, or one whose text the draft does not hold (the
    // Enter was taken, or a person cleared it) is removed: its messages are
    // handed out again.
    State find_left_over(std::vector<std::string> rows) {
        auto record = read_paste_record(record_path_);
        if (!record) return Ended{{1, record.error()}};
        if (*record && (*record)->pane == options_.pane) {
            if (auto mark = left_over_mark(rows, (*record)->text)) {
                return LeftOverToSettle{std::move(**record), std::move(*mark)};
            }
        }
        if (auto removed = remove_paste_record(record_path_); !removed) {
            return Ended{{1, removed.error()}};
        }
        return Pasting{std::move(rows)};
    }

    State pane_not_fit(const PaneNotFit& now) {
        note_waiting(now.reason);
        pause(options_.gate_pause, finishing_);
        return WaitingForMail{};
    }

    // Outside a batch a finish cuts the pause short; inside one (await_paste)
    // only a stop does.
    State back_off(const std::function<bool()>& or_until = {}) {
        pause(retry_pause_, or_until);
        retry_pause_ = std::min(retry_pause_ * 2, LONGEST_RETRY_PAUSE);
        return WaitingForMail{};
    }

    // Submits the left-over draft as it stands, its messages marked
    // delivered; nothing is pasted until it was submitted.
    State settle(const LeftOverToSettle& left) {
        // The messages of the listener that pasted it are pending once its
        // lease is recovered, and only then can they be taken or marked.
        if (auto recovered = recover_leases(options_.perch, options_.base); !recovered) {
            return Ended{{1, recovered.error().describe()}};
        }
        auto held = hold_recorded(left.record);
        if (!held) return Ended{{1, held.error()}};
        // Until it is released, the destructor puts the held lease back.
        const auto report =
            submit_shown_mark(multiplexer_, options_.pane, left.mark, options_.timing, clock_);
        multiplexer_.end_delivery(options_.pane);
        if (report && report->outcome == SubmitOutcome::PaneGone) {
            if (agent_left()) return WaitingForMail{};
            return Ended{{1, gone_text() + "; its messages stay pending"}};
        }
        if (!report || report->outcome != SubmitOutcome::Submitted) {
            const std::string why = !report
                                        ? report.error().message
                                        : "outcome " + std::string(outcome_name(report->outcome));
            notes_ << "vesk: the paste left in pane " << options_.pane
                   << " is not submitted yet: " << why << "; watching the pane" << std::endl;
            return BackingOff{};
        }
        retry_pause_ = options_.retry_pause;
        return left_over_submitted(left.record, *held);
    }

    // While a left-over is submitted its messages are held under this
    // listener's own lease, as a batch it pasted itself would be: a kill after
    // the agent took the Enter leaves them with a dead holder, like any batch
    // cut short there. Where the oldest pending messages are not exactly the
    // recorded ones (another reader took some), nothing is held and they are
    // marked delivered after the submit instead.
    std::expected<std::optional<Lease>, std::string> hold_recorded(const PasteRecord& record) {
        if (record.ids.empty()) return std::nullopt;
        auto lease = hand_out(
            options_.perch,
            HandOutOptions{.scope = DrainScope::NonDeferred, .max_messages = record.ids.size()},
            options_.base);
        if (!lease) return std::unexpected(lease.error().describe());
        std::vector<std::int64_t> leased;
        for (const auto& message : lease->messages()) leased.push_back(message.id);
        auto recorded = record.ids;
        std::sort(recorded.begin(), recorded.end());
        if (leased == recorded) return std::optional<Lease>(std::move(*lease));
        if (auto back = lease->put_back(); !back) return std::unexpected(back.error().describe());
        return std::nullopt;
    }

    State left_over_submitted(const PasteRecord& record, std::optional<Lease>& held) {
        std::size_t settled = 0;
        if (held) {
            const auto released = held->release();
            if (!released) return Ended{{1, released.error().describe()}};
            settled = *released;
        } else {
            const auto marked = mark_pending_delivered(options_.perch, record.ids, options_.base);
            if (!marked) return Ended{{1, marked.error().describe()}};
            settled = marked->size();
        }
        if (auto removed = remove_paste_record(record_path_); !removed) {
            return Ended{{1, removed.error()}};
        }
        notes_ << "vesk: submitted the paste left in pane " << options_.pane << " (" << settled
               << " of its " << record.ids.size() << " messages were pending)" << std::endl;
        return WaitingForMail{};
    }

    // Hands out the pending ordinary messages and types them as one batch;
    // the lease is settled after the batch's end.
    State paste_batch(const Pasting& now) {
        if (finishing_()) return Ended{{0, {}}};  // asked while the pane was looked at
        BatchEnd end;
        const auto done = hand_out_and_write(
            options_.perch, HandOutOptions{.scope = DrainScope::NonDeferred}, options_.base,
            [&](const std::vector<SpooledMessage>& messages) -> std::expected<void, std::string> {
                end = type_batch(messages, now.rows);
                if (end.outcome == BatchOutcome::Submitted) return {};
                return std::unexpected(end.why);
            });
        return after_batch(done, end);
    }

    State after_batch(const std::expected<HandedOut, HandOutFailure>& done, const BatchEnd& end) {
        if (!done && !done.error().write_failed) return Ended{{1, done.error().message}};
        if (end.outcome == BatchOutcome::PaneGone && !done && agent_left()) {
            // Put back by the hand-out: they go to the next agent.
            notes_ << "vesk: the agent ended before the paste was submitted: its messages are "
                      "pending again"
                   << std::endl;
            if (auto removed = remove_paste_record(record_path_); !removed) {
                return Ended{{1, removed.error()}};
            }
            return WaitingForMail{};
        }
        if (end.outcome == BatchOutcome::PaneGone) {
            return Ended{{1, gone_text() + "; " +
                                 (done ? std::string("the messages were delivered")
                                       : done.error().message)}};
        }
        if (end.outcome == BatchOutcome::PersonsDraft) {
            return PaneNotFit{"its input box holds a draft that is not ours"};
        }
        if (!done) {
            notes_ << "vesk: not delivered: " << done.error().message << std::endl;
            return BackingOff{};
        }
        if (auto removed = remove_paste_record(record_path_); !removed) {
            return Ended{{1, removed.error()}};
        }
        note_waiting({});
        if (!done->not_released.empty()) notes_ << "vesk: " << done->not_released << std::endl;
        return WaitingForMail{};
    }

    // Types the batch and sees it submitted, watching a paste that did not
    // show or an Enter not taken until the batch ends one way or another.
    BatchEnd type_batch(const std::vector<SpooledMessage>& messages,
                        const std::vector<std::string>& rows) {
        auto text = batch_text(messages);
        BatchState state = paste(messages, text, rows);
        const InFlight batch{std::move(text), clock_.now()};
        while (!std::holds_alternative<BatchEnd>(state)) {
            state = std::visit(
                Overloaded{[&](const AwaitingPaste& now) { return await_paste(now, batch); },
                           [&](const Submitting&) { return submit(batch); },
                           [](const BatchEnd& now) { return BatchState{now}; }},
                state);
        }
        multiplexer_.end_delivery(options_.pane);
        return std::get<BatchEnd>(state);
    }

    // Records the batch, then pastes and submits it; a draft that already
    // holds exactly its text (left by a listener that ended before its
    // Enter) is submitted as it stands. A draft of a person's is left alone.
    BatchState paste(const std::vector<SpooledMessage>& messages, const std::string& text,
                     const std::vector<std::string>& rows) {
        const auto holds = draft_holds(rows, text);
        if (const auto draft = draft_first_row(rows); !holds && draft && !draft->empty()) {
            return BatchEnd{BatchOutcome::PersonsDraft, "the draft is not ours"};
        }
        // Recorded before it is typed: a listener that follows one killed
        // before the submit knows the paste as its own.
        PasteRecord record{options_.pane, {}, text};
        for (const auto& message : messages) record.ids.push_back(message.id);
        if (auto written = write_paste_record(record_path_, record); !written) {
            return BatchEnd{BatchOutcome::NotSubmitted, written.error()};
        }
        if (holds) {
            return after_report(
                submit_shown_text(multiplexer_, options_.pane, text, options_.timing, clock_));
        }
        ++deliveries_;
        const auto buffer = "vesk-" + options_.perch.str() + "-" +
                            std::to_string(platform::current_process_id()) + "-" +
                            std::to_string(deliveries_);
        return after_report(
            submit_text(multiplexer_, options_.pane, text, buffer, options_.timing, clock_));
    }

    // The text may still arrive or stand in the draft: no second paste. The
    // batch is given up (its messages put back) only at a stop, when the pane
    // is gone or refuses text, or after in_flight_limit.
    BatchState await_paste(const AwaitingPaste& now, const InFlight& batch) {
        notes_ << "vesk: not submitted yet: " << now.why << "; watching the pane" << std::endl;
        back_off();
        if (stopped_()) {
            return BatchEnd{BatchOutcome::NotSubmitted, "stopped before the paste was submitted"};
        }
        const auto state = look_at_pane();
        if (state && !*state)
            return BatchEnd{BatchOutcome::PaneGone, "pane " + options_.pane + " is gone"};
        if (state) {
            if (auto refused = pane_refusal(**state, options_.program)) {
                return BatchEnd{BatchOutcome::NotSubmitted,
                                "pane " + options_.pane + " now " + *refused};
            }
        }
        if (clock_.now() - batch.since >= options_.in_flight_limit) {
            return BatchEnd{BatchOutcome::NotSubmitted,
                            "the paste never showed in pane " + options_.pane};
        }
        return Submitting{};
    }

    BatchState submit(const InFlight& batch) {
        return after_report(
            submit_shown_text(multiplexer_, options_.pane, batch.text, options_.timing, clock_));
    }

    BatchState after_report(const std::expected<SubmitReport, MultiplexerError>& report) {
        if (report && report->outcome == SubmitOutcome::Submitted) {
            retry_pause_ = options_.retry_pause;
            return BatchEnd{};
        }
        if (report && report->outcome == SubmitOutcome::PaneGone) {
            return BatchEnd{BatchOutcome::PaneGone, "pane " + options_.pane + " is gone"};
        }
        if (!report) return AwaitingPaste{report.error().message};
        if (report->outcome == SubmitOutcome::NotShown) {
            return AwaitingPaste{"the paste has not shown in pane " + options_.pane + " yet"};
        }
        return AwaitingPaste{"pane " + options_.pane + " did not take Enter (" +
                             std::to_string(report->enters) + " sent)"};
    }

    // A delivery's pane gone under a caller that says when the agent runs,
    // while it says the agent is down or the pane is there again once the
    // delivery ended: the agent ended (its terminal with it) and the caller
    // starts, or has started, another, so the listener goes on.
    bool agent_left() {
        if (!controlled_) return false;
        if (!may_deliver_()) return true;
        const auto exists = multiplexer_.pane_exists(options_.pane);
        return exists && *exists;
    }

    // The pane as the multiplexer shows it now; nothing when it is gone.
    std::expected<std::optional<PaneState>, std::string> look_at_pane() {
        auto state = multiplexer_.pane_state(options_.pane);
        if (!state) return std::unexpected(state.error().message);
        last_pane_check_ = clock_.now();
        return std::move(*state);
    }

    std::string gone_text() const { return pane_gone_text(options_.pane, multiplexer_); }

    // Notes once why the listener does not type now; nothing again until the
    // reason changes. An empty reason ends the waiting.
    void note_waiting(const std::string& reason) {
        if (reason == waiting_) return;
        if (!reason.empty()) {
            notes_ << "vesk: not typing into pane " << options_.pane << " for now: " << reason
                   << "; messages stay pending" << std::endl;
        } else {
            notes_ << "vesk: typing into pane " << options_.pane << " again" << std::endl;
        }
        waiting_ = reason;
    }

    // Sleeps for `duration` unless a stop request comes first, or `or_until`
    // (when given) returns true.
    void pause(std::chrono::milliseconds duration, const std::function<bool()>& or_until = {}) {
        while (duration.count() > 0 && !stopped_() && !(or_until && or_until())) {
            const auto step = std::min(duration, STOP_LOOK_STEP);
            clock_.sleep(step);
            duration -= step;
        }
    }

    const ListenerOptions& options_;
    Multiplexer& multiplexer_;
    SubmitClock& clock_;
    std::ostream& notes_;
    std::function<bool()> stopped_;
    std::function<bool()> may_deliver_;
    std::function<bool()> finishing_;
    const bool controlled_;
    const platform::Wake* stop_wake_;
    const std::filesystem::path record_path_;
    Clock::time_point last_pane_check_;
    std::chrono::milliseconds retry_pause_ = options_.retry_pause;
    std::uint64_t deliveries_ = 0;
    std::string waiting_;  // why the listener does not type now, as last noted
};

}  // namespace

ListenerExit run_listener(const ListenerOptions& options, Multiplexer& multiplexer,
                          SubmitClock& clock, std::ostream& notes, const ListenerControl& control) {
    auto hold = start_listener(options, multiplexer, notes, static_cast<bool>(control.may_deliver),
                               control.kept_locks);
    if (!hold) return hold.error();
    auto exit = Listener(options, multiplexer, clock, notes, control).serve();
    if (control.kept_locks != nullptr) {
        // Left held for the caller's next run, or for its successor.
        control.kept_locks->perch = std::move(hold->perch_lock);
        control.kept_locks->pane = std::move(hold->pane_lock);
    }
    return exit;
}

}  // namespace vesk
