#include "delivery/listener.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "delivery/listener_files.hpp"
#include "delivery/pane_gate.hpp"
#include "delivery/poll.hpp"
#include "delivery/screen_text.hpp"
#include "perch/file_names.hpp"
#include "perch/handoff_variables.hpp"
#include "perch/record.hpp"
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

constexpr std::chrono::milliseconds LONGEST_RETRY_PAUSE{60000};
// Steps in which a pause looks for stop requests.
constexpr std::chrono::milliseconds STOP_LOOK_STEP{100};
// How long a listener whose control forbids delivery waits before it looks again.
constexpr std::chrono::milliseconds HELD_LOOK_STEP{200};
// How long a start waits for a perch lock that is held: a `vesk list` looks
// by taking it for an instant.
constexpr int LOCK_TAKE_ATTEMPTS = 8;
constexpr std::chrono::milliseconds LOCK_TAKE_PAUSE{25};
// The shortest start of a text's first line that marks it in a draft.
constexpr std::size_t DRAFT_MARK_CHARACTERS = 14;
// How many rows with text an agent draws below its draft (a status line, a
// hint): a left-over paste whose prompt row scrolled off the screen ends
// within them.
constexpr std::size_t ROWS_BELOW_DRAFT = 2;

std::string display(const std::filesystem::path& path) {
    return platform::path_display(path);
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
    return PerchState::Listener;
}

// What a process wrote into the lock file it holds; it may not have written
// it yet when its lock is seen, so a few looks are given.
std::string holder_of(const std::filesystem::path& lock) {
    for (int look = 0; look < 20; ++look) {
        if (auto text = platform::read_text_file(lock); text && !text->empty()) return *text;
        platform::sleep_for(std::chrono::milliseconds(25));
    }
    return "(unknown)";
}

// Takes the lock at `path`, trying a few times while another process holds
// it (a look by listener_serves holds it for an instant). Nothing when it
// stays held.
std::expected<std::optional<platform::ProcessLock>, std::error_code> take_lock(
    const std::filesystem::path& path) {
    for (int attempt = 1;; ++attempt) {
        auto lock = platform::ProcessLock::try_acquire(path);
        if (!lock || lock->has_value() || attempt == LOCK_TAKE_ATTEMPTS) return lock;
        platform::sleep_for(LOCK_TAKE_PAUSE);
    }
}

// A pane's lock file name: a hash (FNV-1a, 64 bits) of the server and the
// pane's id, in hexadecimal, so that any server's socket path fits a name.
std::string pane_lock_name(std::string_view server, std::string_view pane) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](std::string_view text) {
        for (const char c : text) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ull;
        }
    };
    mix(server);
    mix("\n");
    mix(pane);
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string name;
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(DIGITS[(hash >> shift) & 0xF]);
    return name + ".lock";
}

// The companion's readiness marker, present while the listener runs.
class ReadyMarker {
  public:
    explicit ReadyMarker(std::filesystem::path path) : path_(std::move(path)) {}
    ReadyMarker(const ReadyMarker&) = delete;
    ReadyMarker& operator=(const ReadyMarker&) = delete;
    ~ReadyMarker() { (void)platform::remove_file(path_); }

  private:
    std::filesystem::path path_;
};

// Removes what a start created unless the start succeeds: the perch lock
// file, then the perch directory when it is empty.
class StartLeftovers {
  public:
    StartLeftovers() = default;
    StartLeftovers(const StartLeftovers&) = delete;
    StartLeftovers& operator=(const StartLeftovers&) = delete;
    ~StartLeftovers() {
        if (kept_) return;
        if (lock_) (void)platform::remove_file(*lock_);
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

// Sleeps on `clock` for `duration` unless a stop request comes first.
void pause_unless_stopped(SubmitClock& clock, std::chrono::milliseconds duration,
                          const std::function<bool()>& stopped) {
    while (duration.count() > 0 && !stopped()) {
        const auto step = std::min(duration, STOP_LOOK_STEP);
        clock.sleep(step);
        duration -= step;
    }
}

// The bytes of the UTF-8 sequence that starts at `at`, or 0 when none does.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (at + length > text.size() || !is_valid_utf8(text.substr(at, length))) return 0;
    return length;
}

// Appends `text` with every control character but LF and TAB in caret form.
void append_visible(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out.push_back('\n');
            i += 2;
            continue;
        }
        if (c == '\n' || c == '\t') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            out.push_back('^');
            out.push_back(c == 0x7F ? '?' : static_cast<char>(c + 0x40));
            ++i;
            continue;
        }
        const auto length = sequence_length(text, i);
        if (length == 0) {
            out += "\uFFFD";
            ++i;
            continue;
        }
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F: shown as ESC and
        // the character they stand for.
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += "^[";
            out.push_back(static_cast<char>(static_cast<unsigned char>(text[i + 1]) - 0x40));
            i += 2;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
}

// Where a pasted text stands in a draft: the draft's first row holds the start
// of the text's first line, and its end shows at or below the prompt.
bool draft_holds(const std::vector<std::string>& rows, std::string_view text) {
    const auto first = draft_first_row(rows);
    if (!first || first->empty()) return false;
    // A first line wider than the pane shows wrapped: the row holds its start.
    const auto line = text.substr(0, text.find('\n'));
    if (first->size() < std::min(DRAFT_MARK_CHARACTERS, line.size()) || !line.starts_with(*first)) {
        return false;
    }
    return rows_below_last(rows, text_tail(text)).has_value();
}

// What a listener is about to paste into its pane: kept in the perch's
// LISTENER_PASTE_FILE from before the paste until the paste was submitted.
struct PasteRecord {
    std::string pane;
    std::vector<std::int64_t> ids;
    std::string text;
};

std::string record_json(const PasteRecord& record) {
    return nlohmann::json{{"pane", record.pane}, {"ids", record.ids}, {"text", record.text}}.dump();
}

// The record in `bytes`; nothing when they are not one.
std::optional<PasteRecord> parse_record(const std::string& bytes) {
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto pane = json.find("pane");
    const auto ids = json.find("ids");
    const auto text = json.find("text");
    if (pane == json.end() || !pane->is_string() || ids == json.end() || !ids->is_array() ||
        text == json.end() || !text->is_string()) {
        return std::nullopt;
    }
    PasteRecord record{pane->get<std::string>(), {}, text->get<std::string>()};
    for (const auto& id : *ids) {
        if (!id.is_number_integer()) return std::nullopt;
        record.ids.push_back(id.get<std::int64_t>());
    }
    return record;
}

// Reads the number at the start of `text` into `value`; the rest of `text`,
// or nothing when no digit starts it.
std::optional<std::string_view> read_number(std::string_view text, std::size_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return text.substr(static_cast<std::size_t>(end - text.data()));
}

// Whether `row` is the summary an agent draws for a long paste,
// "[Pasted text #N +M lines]", with M the line feeds in `text` (or one more,
// for an agent that counts the lines themselves).
bool is_collapsed_paste_of(std::string_view row, std::string_view text) {
    constexpr std::string_view HEAD = "[Pasted text #";
    if (!row.starts_with(HEAD)) return false;
    std::size_t number = 0;
    auto rest = read_number(row.substr(HEAD.size()), number);
    if (!rest || !rest->starts_with(" +")) return false;
    std::size_t lines = 0;
    rest = read_number(rest->substr(2), lines);
    if (!rest || (*rest != " lines]" && *rest != " line]")) return false;
    const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return lines == feeds || lines == feeds + 1;
}

// What shows `text`, pasted earlier, still standing in the draft on `rows`:
// the text's end when the draft's first row starts the text (draft_holds) or
// the prompt row scrolled off the screen above a draft that ends with the
// text's end; the summary row when the agent drew the paste collapsed.
// Nothing when the draft does not hold it.
std::optional<std::string> left_over_mark(const std::vector<std::string>& rows,
                                          std::string_view text) {
    const auto first = draft_first_row(rows);
    if (first && is_collapsed_paste_of(*first, text)) return *first;
    if (draft_holds(rows, text)) return text_tail(text);
    if (first) return std::nullopt;
    const auto tail = text_tail(text);
    const auto below = rows_below_last(rows, tail);
    if (below && *below <= ROWS_BELOW_DRAFT) return tail;
    return std::nullopt;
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
          controlled_(static_cast<bool>(control.may_deliver)) {}

    ListenerExit run() {
        if (options_.mode == ListenerMode::Live && is_under_wrapper()) {
            return {POLL_EXIT_DEFER, {}};
        }
        if (options_.pane.empty()) return {1, "no pane to deliver into"};
        // Looked at before anything is created, so that a refusal leaves nothing.
        const auto state = look_at_pane();
        if (!state) return {1, state.error()};
        if (!*state) return {1, pane_gone_text()};
        if (auto refused = refuse_own_terminal(**state)) return *refused;
        const auto dir = options_.base / platform::path_from_utf8(options_.perch.str());
        if (auto refused = note_new_perch(dir)) return *refused;

        StartLeftovers leftovers;
        if (!platform::metadata(dir)) leftovers.created_dir(dir);
        if (auto made = platform::create_directories(dir); !made) {
            return {1, "cannot create " + display(dir) + ": " + made.error().message()};
        }
        const auto lock_path = dir / LISTENER_LOCK_FILE;
        if (!platform::metadata(lock_path)) leftovers.created_lock(lock_path);
        auto lock = take_lock(lock_path);
        if (!lock) {
            return {1, "cannot lock " + display(lock_path) + ": " + lock.error().message()};
        }
        if (!lock->has_value()) {
            leftovers.keep();  // the holder's
            return {1, "perch " + options_.perch.str() + " is already served by process " +
                           holder_of(lock_path)};
        }
        const auto pid = platform::current_process_id();
        if (auto written = (*lock)->write(std::to_string(pid)); !written) {
            return {1, "cannot write " + display(lock_path) + ": " + written.error().message()};
        }
        auto pane_lock = lock_pane(**state, pid);
        if (!pane_lock) return {1, pane_lock.error()};
        if (auto failed = write_record_if_missing(dir, pid)) return *failed;
        std::optional<ReadyMarker> ready;
        if (options_.mode == ListenerMode::Psyche) {
            const auto path = dir / COMPANION_READY;
            if (auto written = platform::write_file_no_follow(path, {}); !written) {
                return {1, "cannot write " + display(path) + ": " + written.error().message()};
            }
            ready.emplace(path);
        }
        leftovers.keep();
        return serve();
    }

  private:
    // The pane as the multiplexer shows it now; nothing when it is gone.
    std::expected<std::optional<PaneState>, std::string> look_at_pane() {
        auto state = multiplexer_.pane_state(options_.pane);
        if (!state) return std::unexpected(state.error().message);
        last_pane_check_ = clock_.now();
        return std::move(*state);
    }

    std::string pane_gone_text() const {
        std::string text = "pane " + options_.pane + " does not exist";
        if (const auto server = multiplexer_.server_name(); !server.empty()) {
            text += " (" + server + ")";
        }
        return text;
    }

    // A listener in the foreground of the terminal it would type into reads
    // what it types itself: refused, unless a caller (the live wrapper) says
    // when the agent runs.
    std::optional<ListenerExit> refuse_own_terminal(const PaneState& state) const {
        if (controlled_ || state.tty.empty()) return std::nullopt;
        if (!platform::in_foreground_of(state.tty)) return std::nullopt;
        return ListenerExit{
            1, "pane " + options_.pane +
                   " is the terminal this listener runs in, in its "
                   "foreground: it would type into itself; pass --pane with the agent's pane, or "
                   "start the listener in the background beside the agent (vesk poll " +
                   options_.perch.str() + " listen --pane \"$TMUX_PANE\" & exec AGENT)"};
    }

    // A perch with neither record nor spool is new, or its id mistyped.
    std::optional<ListenerExit> note_new_perch(const std::filesystem::path& dir) {
        if (platform::metadata(dir / PERCH_RECORD_FILE) || platform::metadata(dir / SPOOL_FILE)) {
            return std::nullopt;
        }
        if (options_.require_record) {
            return ListenerExit{1, "perch " + options_.perch.str() +
                                       " has no record (info.json) and no spool: not served "
                                       "(--require-record)"};
        }
        notes_ << "vesk: note: perch " << options_.perch.str()
               << " has no record (info.json) and no spool yet: serving it as a new perch; check "
                  "the id, or refuse such a perch with --require-record"
               << std::endl;
        return std::nullopt;
    }

    // Takes the lock of the pane `state`, shared by the listeners of every perch.
    std::expected<platform::ProcessLock, std::string> lock_pane(const PaneState& state,
                                                                std::uint32_t pid) {
        const auto dir = options_.base / LISTENER_PANE_LOCK_DIR;
        if (auto made = platform::create_directories(dir); !made) {
            return std::unexpected("cannot create " + display(dir) + ": " + made.error().message());
        }
        const auto server = state.server.empty() ? multiplexer_.server_name() : state.server;
        const auto path = dir / pane_lock_name(server, state.id.empty() ? options_.pane : state.id);
        auto lock = take_lock(path);
        if (!lock) {
            return std::unexpected("cannot lock " + display(path) + ": " + lock.error().message());
        }
        if (!lock->has_value()) {
            const auto holder = holder_of(path);
            const auto space = holder.find(' ');
            return std::unexpected(
                "pane " + options_.pane + " is already served by perch " + holder.substr(0, space) +
                (space == std::string::npos ? "" : " (process " + holder.substr(space + 1) + ")"));
        }
        if (auto written = (*lock)->write(options_.perch.str() + " " + std::to_string(pid));
            !written) {
            return std::unexpected("cannot write " + display(path) + ": " +
                                   written.error().message());
        }
        return std::move(**lock);
    }

    std::optional<ListenerExit> write_record_if_missing(const std::filesystem::path& dir,
                                                        std::uint32_t pid) {
        const auto path = dir / PERCH_RECORD_FILE;
        if (platform::metadata(path)) return std::nullopt;
        const auto state = state_of(options_.mode);
        const auto record =
            InfoJson::make(options_.perch.str(), json_text(state), pid, "", state, std::nullopt);
        if (auto written = replace_file(path, to_json(record)); !written) {
            return ListenerExit{1,
                                "cannot write " + display(path) + ": " + written.error().message()};
        }
        return std::nullopt;
    }

    ListenerExit serve() {
        // The messages of a listener that died are taken, not pending: the
        // wait would not see them. Recovered now and with every pane check.
        if (auto recovered = recover_leases(options_.perch.str(), options_.base); !recovered) {
            return {1, recovered.error().describe()};
        }
        while (!stopped_()) {
            if (!may_deliver_()) {
                pause_unless_stopped(clock_, HELD_LOOK_STEP, stopped_);
                continue;
            }
            if (clock_.now() - last_pane_check_ >= options_.pane_check) {
                const auto state = look_at_pane();
                if (!state) {
                    note_waiting("the multiplexer did not answer: " + state.error());
                    pause_unless_stopped(clock_, options_.gate_pause, stopped_);
                    continue;
                }
                if (!*state) return {1, pane_gone_text() + "; its messages stay pending"};
                if (auto recovered = recover_leases(options_.perch.str(), options_.base);
                    !recovered) {
                    return {1, recovered.error().describe()};
                }
            }
            const auto waited =
                wait_for_pending(options_.perch.str(), options_.base, options_.wait_slice, true);
            if (!waited) return {1, waited.error().describe()};
            // The caller may have withdrawn its leave while the wait ran.
            if (!may_deliver_()) continue;
            if (*waited == WaitOutcome::TimedOut) continue;
            auto ended = deliver_pending();
            if (ended) return *ended;
        }
        return {0, {}};
    }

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

    // Why the pane cannot take text now (empty when it can), or how the
    // listener ends. Sets rows_ to the screen when it could be read.
    std::expected<std::string, ListenerExit> gate() {
        const auto state = look_at_pane();
        if (!state) return "the multiplexer did not answer: " + state.error();
        if (!*state) {
            return std::unexpected(
                ListenerExit{1, pane_gone_text() + "; its messages stay pending"});
        }
        if (auto refused = pane_refusal(**state, options_.program)) return "it " + *refused;
        const auto screen = multiplexer_.capture(options_.pane);
        if (!screen) return "the multiplexer did not answer: " + screen.error().message;
        rows_ = screen_rows(*screen);
        return std::string();
    }

    // Delivers the pending ordinary messages as one batch, when the pane may
    // take them; how the listener ends, or nothing to go on.
    std::optional<ListenerExit> deliver_pending() {
        auto reason = gate();
        if (!reason) return reason.error();
        if (!reason->empty()) {
            note_waiting(*reason);
            pause_unless_stopped(clock_, options_.gate_pause, stopped_);
            return std::nullopt;
        }
        const auto settled = settle_left_over();
        if (!settled) return settled.error();
        if (!*settled) return std::nullopt;
        pane_gone_ = false;
        person_draft_ = false;
        const auto done = hand_out_and_write(
            options_.perch.str(), HandOutOptions{.scope = DrainScope::NonDeferred}, options_.base,
            [&](const std::vector<SpooledMessage>& messages) { return deliver(messages); });
        if (!done && !done.error().write_failed) return ListenerExit{1, done.error().message};
        if (pane_gone_) {
            return ListenerExit{
                1, pane_gone_text() + "; " +
                       (done ? std::string("the messages were delivered") : done.error().message)};
        }
        if (person_draft_) {
            note_waiting("its input box holds a draft that is not ours");
            pause_unless_stopped(clock_, options_.gate_pause, stopped_);
            return std::nullopt;
        }
        if (!done) {
            notes_ << "vesk: not delivered: " << done.error().message << std::endl;
            pause_after_failure();
            return std::nullopt;
        }
        if (auto failed = remove_paste_record()) return failed;
        note_waiting({});
        if (!done->not_released.empty()) notes_ << "vesk: " << done->not_released << std::endl;
        return std::nullopt;
    }

    std::filesystem::path paste_record_path() const {
        return options_.base / options_.perch.str() / LISTENER_PASTE_FILE;
    }

    // Records what is about to be pasted; fails with the line to report.
    std::expected<void, std::string> write_paste_record(const PasteRecord& record) {
        const auto path = paste_record_path();
        if (auto written = replace_file(path, record_json(record)); !written) {
            return std::unexpected("cannot write " + display(path) + ": " +
                                   written.error().message());
        }
        return {};
    }

    // Removes the paste record; one that is already gone is no failure.
    std::optional<ListenerExit> remove_paste_record() {
        const auto path = paste_record_path();
        if (auto removed = platform::remove_file(path);
            !removed && removed.error() != std::errc::no_such_file_or_directory) {
            return ListenerExit{
                1, "cannot remove " + display(path) + ": " + removed.error().message()};
        }
        return std::nullopt;
    }

    // Settles a paste recorded by a listener that ended before it was
    // submitted (or by this one, when its delivery was not confirmed), with
    // rows_ the screen now. A record of another pane, one that cannot be
    // read, or one whose text the draft does not hold (the Enter was taken,
    // or a person cleared it) is removed: its messages are handed out again.
    // Text the draft holds is submitted as it stands and its messages marked
    // delivered. Returns true to go on delivering, false when the left-over
    // is not submitted yet (after a pause: nothing may be pasted beside it),
    // or how the listener ends.
    std::expected<bool, ListenerExit> settle_left_over() {
        const auto path = paste_record_path();
        const auto bytes = platform::read_text_file(path);
        if (!bytes) {
            if (bytes.error() == std::errc::no_such_file_or_directory) return true;
            if (bytes.error() != std::errc::illegal_byte_sequence) {
                return std::unexpected(ListenerExit{
                    1, "cannot read " + display(path) + ": " + bytes.error().message()});
            }
        }
        const auto record = bytes ? parse_record(*bytes) : std::nullopt;
        const auto mark = record && record->pane == options_.pane
                              ? left_over_mark(rows_, record->text)
                              : std::nullopt;
        if (!mark) {
            if (auto failed = remove_paste_record()) return std::unexpected(*failed);
            return true;
        }
        // The messages of the listener that pasted it are pending once its
        // lease is recovered, and only then can they be taken or marked.
        if (auto recovered = recover_leases(options_.perch.str(), options_.base); !recovered) {
            return std::unexpected(ListenerExit{1, recovered.error().describe()});
        }
        // While the left-over is submitted its messages are held under this
        // listener's own lease, as a batch it pasted itself would be: a kill
        // after the agent took the Enter leaves them with a dead holder, like
        // any batch cut short there. Where the oldest pending messages are
        // not exactly the recorded ones (another reader took some), nothing
        // is held and they are marked delivered after the submit instead.
        std::optional<Lease> held;
        if (!record->ids.empty()) {
            auto lease = hand_out(options_.perch.str(),
                                  HandOutOptions{.scope = DrainScope::NonDeferred,
                                                 .max_messages = record->ids.size()},
                                  options_.base);
            if (!lease) return std::unexpected(ListenerExit{1, lease.error().describe()});
            std::vector<std::int64_t> leased;
            for (const auto& message : lease->messages()) leased.push_back(message.id);
            auto recorded = record->ids;
            std::sort(recorded.begin(), recorded.end());
            if (leased == recorded) {
                held = std::move(*lease);
            } else if (auto back = lease->put_back(); !back) {
                return std::unexpected(ListenerExit{1, back.error().describe()});
            }
        }
        // Until it is released, the destructor puts the held lease back.
        const auto report =
            submit_shown_mark(multiplexer_, options_.pane, *mark, options_.timing, clock_);
        if (report && report->outcome == SubmitOutcome::PaneGone) {
            return std::unexpected(
                ListenerExit{1, pane_gone_text() + "; its messages stay pending"});
        }
        if (!report || report->outcome != SubmitOutcome::Submitted) {
            const std::string why = !report
                                        ? report.error().message
                                        : "outcome " + std::string(outcome_name(report->outcome));
            notes_ << "vesk: the paste left in pane " << options_.pane
                   << " is not submitted yet: " << why << "; watching the pane" << std::endl;
            pause_after_failure();
            return false;
        }
        retry_pause_ = options_.retry_pause;
        std::size_t settled = 0;
        if (held) {
            const auto released = held->release();
            if (!released) return std::unexpected(ListenerExit{1, released.error().describe()});
            settled = *released;
        } else {
            const auto marked =
                mark_pending_delivered(options_.perch.str(), record->ids, options_.base);
            if (!marked) return std::unexpected(ListenerExit{1, marked.error().describe()});
            settled = marked->size();
        }
        if (auto failed = remove_paste_record()) return std::unexpected(*failed);
        notes_ << "vesk: submitted the paste left in pane " << options_.pane << " (" << settled
               << " of its " << record->ids.size() << " messages were pending)" << std::endl;
        return false;
    }

    void pause_after_failure() {
        pause_unless_stopped(clock_, retry_pause_, stopped_);
        retry_pause_ = std::min(retry_pause_ * 2, LONGEST_RETRY_PAUSE);
    }

    // Types the batch and sees it submitted: the writer of hand_out_and_write.
    std::expected<void, std::string> deliver(const std::vector<SpooledMessage>& messages) {
        std::string text;
        for (const auto& message : messages) {
            if (!text.empty()) text.push_back('\n');
            text += pane_text(message.from_id, message.body);
        }
        const auto holds = draft_holds(rows_, text);
        if (const auto draft = draft_first_row(rows_); !holds && draft && !draft->empty()) {
            person_draft_ = true;
            return std::unexpected(std::string("the draft is not ours"));
        }
        // Recorded before it is typed: a listener that follows one killed
        // before the submit knows the paste as its own.
        PasteRecord record{options_.pane, {}, text};
        for (const auto& message : messages) record.ids.push_back(message.id);
        if (auto written = write_paste_record(record); !written) {
            return std::unexpected(written.error());
        }
        std::expected<SubmitReport, MultiplexerError> report;
        if (holds) {
            // Pasted by a listener that ended before its Enter: submitted as it stands.
            report = submit_shown_text(multiplexer_, options_.pane, text, options_.timing, clock_);
        } else {
            ++deliveries_;
            const auto buffer = "vesk-" + options_.perch.str() + "-" +
                                std::to_string(platform::current_process_id()) + "-" +
                                std::to_string(deliveries_);
            report =
                submit_text(multiplexer_, options_.pane, text, buffer, options_.timing, clock_);
        }
        const auto since = clock_.now();
        for (;;) {
            if (report && report->outcome == SubmitOutcome::Submitted) {
                retry_pause_ = options_.retry_pause;
                return {};
            }
            if (report && report->outcome == SubmitOutcome::PaneGone) {
                pane_gone_ = true;
                return std::unexpected("pane " + options_.pane + " is gone");
            }
            // The text may still arrive or stand in the draft: no second paste.
            const std::string why =
                !report ? report.error().message
                : report->outcome == SubmitOutcome::NotShown
                    ? "the paste has not shown in pane " + options_.pane + " yet"
                    : "pane " + options_.pane + " did not take Enter (" +
                          std::to_string(report->enters) + " sent)";
            notes_ << "vesk: not submitted yet: " << why << "; watching the pane" << std::endl;
            pause_after_failure();
            if (stopped_()) return std::unexpected("stopped before the paste was submitted");
            auto state = look_at_pane();
            if (state && !*state) {
                pane_gone_ = true;
                return std::unexpected("pane " + options_.pane + " is gone");
            }
            if (state) {
                if (auto refused = pane_refusal(**state, options_.program)) {
                    return std::unexpected("pane " + options_.pane + " now " + *refused);
                }
            }
            if (clock_.now() - since >= options_.in_flight_limit) {
                return std::unexpected("the paste never showed in pane " + options_.pane);
            }
            report = submit_shown_text(multiplexer_, options_.pane, text, options_.timing, clock_);
        }
    }

    const ListenerOptions& options_;
    Multiplexer& multiplexer_;
    SubmitClock& clock_;
    std::ostream& notes_;
    std::function<bool()> stopped_;
    std::function<bool()> may_deliver_;
    bool controlled_ = false;
    std::chrono::steady_clock::time_point last_pane_check_{};
    std::chrono::milliseconds retry_pause_ = options_.retry_pause;
    std::uint64_t deliveries_ = 0;
    std::vector<std::string> rows_;  // the screen at the last gate
    std::string waiting_;            // why the listener does not type now, as last noted
    bool pane_gone_ = false;         // the last delivery found the pane gone
    bool person_draft_ = false;      // the last delivery found a draft not ours
};

}  // namespace

std::string pane_text(std::string_view sender, std::string_view body) {
    std::string text;
    const auto framed = frame_message(sender.empty() ? ANONYMOUS_SENDER : sender, body);
    text.reserve(framed.size());
    append_visible(text, framed);
    return text;
}

ListenerExit run_listener(const ListenerOptions& options, Multiplexer& multiplexer,
                          SubmitClock& clock, std::ostream& notes, const ListenerControl& control) {
    return Listener(options, multiplexer, clock, notes, control).run();
}

}  // namespace vesk
