// A stand-in for an agent program's input box, run in a terminal pane by the
// listener's tests, the demo and the benchmark. It puts the terminal in raw
// mode, turns bracketed paste on, draws the submitted drafts above a prompt
// with the draft being typed (wrapped to the pane, its last rows shown when it
// is taller than the pane) and a status row, and appends every submitted
// draft to a log as "<byte count>\n<bytes>\n".
//
//   stand_in_agent --log FILE [--swallow-enter] [--paste-window MS]
//                  [--ignore-empty-enter] [--busy MS] [--busy-submits N]
//                  [--collapse-pastes CHARS] [--no-bracketed-paste] [--never-submit]
//
// The quirks of real agents, each switched on by its option:
//   --swallow-enter       an Enter within 150 ms (--paste-window) after a paste
//                         ends or 10 ms after a typed key is a line break in the
//                         draft, and so is every further Enter inside the window
//                         (a line break is a typed key)
//   --ignore-empty-enter  an Enter on an empty draft does nothing (without it,
//                         the empty draft is submitted and logged)
//   --busy MS             after a submit, reads no input for MS milliseconds
//   --busy-submits N      only the first N submits make it busy (default: all)
//   --collapse-pastes CHARS  a paste of more than CHARS characters is drawn in
//                         the draft as "[Pasted text #N +M lines]" (N counts
//                         the pastes, M the line feeds in it); the draft still
//                         holds the whole text, which a submit logs
//   --no-bracketed-paste  never turns bracketed paste on
//   --alternate-screen    draws on the alternate screen (DECSET 1049), left at
//                         its end, as full-screen agents do
// and, for the tests of failures, --never-submit: an agent that hangs with its
// draft, taking every Enter as a line break. --help prints the options.
//
// Typed input and pasted input are told apart: a paste is what arrives
// between ESC[200~ and ESC[201~ (once bracketed paste is on), everything else
// is typed. Two more options show what arrived and how it was taken:
//   --record-input FILE  appends every byte read from the terminal to FILE, as
//                     read (paste markers included)
//   --typed-commands  acts on typed keys as real agents do: a typed `/` or
//                     `!` on an empty draft makes the draft a command (a
//                     slash command, a shell command), which Enter runs
//                     instead of submitting: it is shown as "ran: ..." and
//                     never logged; a typed ESC (one not starting a paste
//                     marker, seen once the next input arrives) clears the
//                     draft. Pasted text is only ever text.
// As the agent program the live wrapper starts (see agent_help()):
//   --session-id UUID | --resume ID   a fresh session or a resumed one, each
//                         checked against the transcripts in --sessions DIR
//   --record FILE         appends its arguments, environment, process id and
//                         working directory at start (and its window size at
//                         a typed /size)
//   --stop-hook PROGRAM   runs `PROGRAM hook idle` after every turn
//   --exit-at-start N     ends at once with status N (a failing agent)
//   --ignore-hangup       outlives a hang-up of its terminal
// It redraws its screen when its window size changes (SIGWINCH), as
// full-screen agents do.
// and the typed commands /exit (status 0) and /crash (status 3); the first
// Ctrl-C is ignored, the second ends it with status 130.
// POSIX only.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Set by SIGWINCH, which also cuts the read short (no SA_RESTART): the
// screen is drawn again at the new size. A signal handler's one flag.
volatile std::sig_atomic_t window_changed = 0;

void note_window_change(int) {
    window_changed = 1;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
constexpr milliseconds KEY_WINDOW{10};

// What the stand-in does as the agent program of the live wrapper.
struct AgentRole {
    std::string session_id;  // --session-id: a fresh session
    std::string resume;      // --resume: a resumed one
    std::string sessions;    // directory of transcripts: one file per session id
    std::string record;      // file for the arguments and environment
    std::string stop_hook;   // vesk executable whose `hook idle` runs after each turn
    std::optional<int> exit_at_start;
    bool ignore_hangup = false;  // outlives its terminal's hang-up
    int interrupts = 0;          // Ctrl-C presses so far
};

// The environment variables the wrapper sets or removes, as recorded.
constexpr const char* RECORDED_VARIABLES[] = {
    "VESK_UNDER_WRAPPER", "VESK_PERCH", "VESK_HANDOFF_CHILD", "VESK_ECHO_COMMUNE", "CLAUDECODE"};

void agent_help() {
    std::printf(
        "Agent options, a stand-in for the agent program as the live wrapper sees it:\n"
        "  --session-id UUID    start session UUID; exit 1 when it has a transcript already\n"
        "  --resume ID          resume session ID; exit 1 when it has no transcript\n"
        "  --sessions DIR       where the transcripts are (one empty file per session)\n"
        "  --record FILE        append \"args ...\", \"env NAME=VALUE|unset\", \"pid N\" and\n"
        "                       \"cwd DIR\" lines at start\n"
        "  --stop-hook VESK     run `VESK hook idle` with {\"session_id\": ...} after every turn\n"
        "  --exit-at-start N    end at once with status N\n"
        "  --ignore-hangup      outlive a hang-up of its terminal (SIGHUP ignored)\n"
        "Typed /exit ends it with status 0, /crash with status 3, /size appends\n"
        "\"size ROWS COLUMNS\" to the record; the first Ctrl-C is\n"
        "ignored, the second ends it with status 130.\n");
}

// Takes one of the agent options at argv[i]; false when `arg` is none of them.
bool parse_agent_option(AgentRole& role, std::string_view arg, int argc, char** argv, int& i) {
    const auto value = [&]() -> std::string {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "stand_in_agent: missing value for %.*s\n",
                         static_cast<int>(arg.size()), arg.data());
            std::exit(2);
        }
        return argv[++i];
    };
    if (arg == "--session-id") {
        role.session_id = value();
    } else if (arg == "--resume") {
        role.resume = value();
    } else if (arg == "--sessions") {
        role.sessions = value();
    } else if (arg == "--record") {
        role.record = value();
    } else if (arg == "--stop-hook") {
        role.stop_hook = value();
    } else if (arg == "--exit-at-start") {
        role.exit_at_start = std::stoi(value());
    } else if (arg == "--ignore-hangup") {
        role.ignore_hangup = true;
    } else {
        return false;
    }
    return true;
}

// Records the start, checks the session against the transcripts and creates
// a fresh one's; the status to end with at once, or nothing to run on.
std::optional<int> start_agent_role(const AgentRole& role, int argc, char** argv) {
    if (!role.record.empty()) {
        std::ofstream record(role.record, std::ios::app);
        record << "args";
        for (int i = 1; i < argc; ++i) record << ' ' << argv[i];
        record << '\n';
        for (const char* name : RECORDED_VARIABLES) {
            const char* value = std::getenv(name);
            record << "env " << name << '=' << (value != nullptr ? value : "|unset") << '\n';
        }
        record << "pid " << ::getpid() << '\n';
        char cwd[4096];
        record << "cwd " << (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << '\n';
        if (!record.flush()) {
            std::fprintf(stderr, "stand_in_agent: cannot write %s\n", role.record.c_str());
            return 2;
        }
    }
    if (role.exit_at_start) return *role.exit_at_start;
    if (role.ignore_hangup) ::signal(SIGHUP, SIG_IGN);
    if (role.sessions.empty()) return std::nullopt;
    const std::string fresh = role.sessions + "/" + role.session_id;
    const std::string resumed = role.sessions + "/" + role.resume;
    if (!role.session_id.empty()) {
        if (std::ifstream(fresh).good()) {
            std::fprintf(stderr, "Error: Session ID %s is already in use.\n",
                         role.session_id.c_str());
            return 1;
        }
        std::ofstream(fresh).put('\n');
    } else if (!role.resume.empty() && !std::ifstream(resumed).good()) {
        std::fprintf(stderr, "No conversation found with session ID: %s\n", role.resume.c_str());
        return 1;
    }
    return std::nullopt;
}

// The current session id: the fresh one or the resumed one.
std::string agent_session(const AgentRole& role) {
    return role.session_id.empty() ? role.resume : role.session_id;
}

// After a submitted draft: the status to end with (/exit, /crash), or nothing
// after running the Stop hook.
std::optional<int> agent_turn(const AgentRole& role, std::string_view draft) {
    if (draft == "/exit") return 0;
    if (draft == "/crash") return 3;
    if (draft == "/size" && !role.record.empty()) {
        winsize size{};
        (void)::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
        std::ofstream record(role.record, std::ios::app);
        record << "size " << size.ws_row << ' ' << size.ws_col << '\n';
    }
    if (role.stop_hook.empty()) return std::nullopt;
    const std::string command = "'" + role.stop_hook + "' hook idle >/dev/null 2>&1";
    if (FILE* hook = ::popen(command.c_str(), "w")) {
        const std::string input = "{\"session_id\": \"" + agent_session(role) +
                                  "\", \"hook_event_name\": \"Stop\", \"stop_hook_active\": false}";
        std::fputs(input.c_str(), hook);
        ::pclose(hook);
    }
    return std::nullopt;
}

// A Ctrl-C: the first is ignored, the second ends the agent with status 130.
std::optional<int> agent_interrupt(AgentRole& role) {
    return ++role.interrupts >= 2 ? std::optional<int>(130) : std::nullopt;
}

struct Options {
    std::string log;
    bool swallow_enter = false;
    milliseconds paste_window{150};
    bool ignore_empty_enter = false;
    milliseconds busy{0};
    std::optional<long> busy_submits;      // submits that make it busy; all when unset
    std::size_t collapse_longer_than = 0;  // 0: pastes are drawn as they are
    bool bracketed_paste = true;
    bool never_submit = false;
    bool alternate_screen = false;
    std::string record_input;
    bool typed_commands = false;
    AgentRole agent;
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "stand_in_agent: %s\n", what.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + std::string(arg));
            return argv[++i];
        };
        if (arg == "--log") {
            options.log = value();
        } else if (arg == "--swallow-enter") {
            options.swallow_enter = true;
        } else if (arg == "--paste-window") {
            options.paste_window = milliseconds(std::stol(value()));
        } else if (arg == "--ignore-empty-enter") {
            options.ignore_empty_enter = true;
        } else if (arg == "--busy") {
            options.busy = milliseconds(std::stol(value()));
        } else if (arg == "--busy-submits") {
            options.busy_submits = std::stol(value());
        } else if (arg == "--collapse-pastes") {
            options.collapse_longer_than = std::stoul(value());
        } else if (arg == "--no-bracketed-paste") {
            options.bracketed_paste = false;
        } else if (arg == "--never-submit") {
            options.never_submit = true;
        } else if (arg == "--alternate-screen") {
            options.alternate_screen = true;
        } else if (arg == "--record-input") {
            options.record_input = value();
        } else if (arg == "--typed-commands") {
            options.typed_commands = true;
        } else if (arg == "--help") {
            agent_help();
            std::exit(0);
        } else if (parse_agent_option(options.agent, arg, argc, argv, i)) {
        } else {
            die("unknown option " + std::string(arg));
        }
    }
    if (options.log.empty()) die("--log FILE is required");
    return options;
}

void write_out(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::exit(3);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Puts the terminal back as it was when the program ends.
class RawMode {
  public:
    RawMode() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) die("standard input is not a terminal");
        termios raw = saved_;
        ::cfmakeraw(&raw);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    ~RawMode() { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_); }

  private:
    termios saved_{};
};

// One screen row per piece of `line`, wrapped at `width` columns, the first
// row behind `first`, the others behind as many blanks; control characters
// shown as ^X.
void wrap_into(std::vector<std::string>& rows, std::string_view line, std::string_view first,
               int width) {
    const std::string indent(first.size(), ' ');
    std::string row(first);
    int column = static_cast<int>(first.size());
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < line.size()) {
        std::string shown;
        int cells = 1;
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) {
            shown = {'^', static_cast<char>(c == 0x7f ? '?' : c + 64)};
            cells = 2;
            ++i;
        } else {
            wchar_t wide = 0;
            const std::size_t used = std::mbrtowc(&wide, line.data() + i, line.size() - i, &state);
            if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) ||
                used == 0) {
                state = std::mbstate_t{};
                shown.push_back('?');  // not `= "?"`: GCC 12 at -O3 warns falsely (-Wrestrict)
                ++i;
            } else {
                shown.assign(line.substr(i, used));
                cells = std::max(0, ::wcwidth(wide));
                i += used;
            }
        }
        if (column + cells > width) {
            rows.push_back(row);
            row = indent;
            column = static_cast<int>(indent.size());
        }
        row += shown;
        column += cells;
    }
    rows.push_back(row);
}

// The lines of a text, split at line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

class Agent {
  public:
    explicit Agent(Options options) : options_(std::move(options)) {}

    // The status the agent ends with: 0 when its input closed.
    int run() {
        if (options_.alternate_screen) write_out("\x1b[?1049h");
        if (options_.bracketed_paste) write_out("\x1b[?2004h");
        draw();
        char buffer[4096];
        while (!exit_status_) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (window_changed != 0) {
                window_changed = 0;
                draw();
            }
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Its terminal is gone; one that outlives it waits to be killed.
                while (options_.agent.ignore_hangup) ::pause();
                break;
            }
            record_raw(std::string_view(buffer, static_cast<std::size_t>(n)));
            pending_.append(buffer, static_cast<std::size_t>(n));
            take_input(Clock::now());
        }
        if (options_.bracketed_paste) write_out("\x1b[?2004l");
        if (options_.alternate_screen) write_out("\x1b[?1049l");
        return exit_status_.value_or(0);
    }

  private:
    // Handles every complete piece of the pending input, read at `now`.
    void take_input(Clock::time_point now) {
        std::size_t at = 0;
        while (at < pending_.size()) {
            const std::string_view rest = std::string_view(pending_).substr(at);
            if (in_paste_) {
                const auto end = rest.find(PASTE_END);
                if (end == std::string_view::npos) {
                    // Keep a possible start of the end marker for the next read.
                    const std::size_t keep = std::min(rest.size(), PASTE_END.size() - 1);
                    paste_.append(rest.substr(0, rest.size() - keep));
                    at += rest.size() - keep;
                    break;
                }
                paste_.append(rest.substr(0, end));
                append_pasted();
                at += end + PASTE_END.size();
                in_paste_ = false;
                window_end_ = now + options_.paste_window;
                continue;
            }
            if (rest.starts_with(PASTE_START)) {
                in_paste_ = true;
                at += PASTE_START.size();
                continue;
            }
            if (PASTE_START.starts_with(rest)) break;  // perhaps a paste start, cut by the read
            const char c = rest.front();
            ++at;
            if (options_.typed_commands && typed_command_key(c)) {
                window_end_ = now + KEY_WINDOW;
                continue;
            }
            if (c == '\r') {
                if (press_enter(now)) {
                    // Working: the rest of the input waits, unread, as in a real agent.
                    pending_.erase(0, at);
                    at = 0;
                    draw();
                    std::this_thread::sleep_for(options_.busy);
                    busy_ = false;
                }
                if (exit_status_) break;
                continue;
            }
            if (c == 0x03) {
                exit_status_ = agent_interrupt(options_.agent);
                if (exit_status_) break;
                continue;
            }
            if (c == 0x7f || c == 0x08) {
                erase_last();
            } else {
                type(c);
            }
            window_end_ = now + KEY_WINDOW;
        }
        pending_.erase(0, at);
        draw();
    }

    // A paste that ended: into the draft, drawn whole or, when longer than
    // --collapse-pastes, as its summary.
    void append_pasted() {
        for (char& c : paste_) c = c == '\r' ? '\n' : c;
        ++pastes_;
        std::size_t characters = 0;
        for (const char c : paste_) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (options_.collapse_longer_than > 0 && characters > options_.collapse_longer_than) {
            const auto lines = std::count(paste_.begin(), paste_.end(), '\n');
            collapsed_.push_back({draft_.size(), shown_.size()});
            shown_ += "[Pasted text #" + std::to_string(pastes_) + " +" + std::to_string(lines) +
                      " lines]";
            draft_ += paste_;
            collapsed_.back().draft_end = draft_.size();
        } else {
            draft_ += paste_;
            shown_ += paste_;
        }
        paste_.clear();
    }

    // A typed character, into the draft as it is drawn.
    void type(char c) {
        draft_.push_back(c);
        shown_.push_back(c);
    }

    void clear_draft() {
        draft_.clear();
        shown_.clear();
        collapsed_.clear();
    }

    // Backspace: the last character, or the whole of a collapsed paste that
    // ends the draft.
    void erase_last() {
        if (!collapsed_.empty() && collapsed_.back().draft_end == draft_.size()) {
            draft_.resize(collapsed_.back().draft_start);
            shown_.resize(collapsed_.back().shown_start);
            collapsed_.pop_back();
        } else {
            for (std::string* text : {&draft_, &shown_}) {
                while (!text->empty() &&
                       (static_cast<unsigned char>(text->back()) & 0xC0) == 0x80) {
                    text->pop_back();
                }
                if (!text->empty()) text->pop_back();
            }
        }
        if (draft_.empty()) command_ = false;
    }

    // An Enter: a line break, nothing, or a submit. True after a submit that
    // leaves the agent working.
    bool press_enter(Clock::time_point now) {
        if (options_.never_submit || (options_.swallow_enter && now < window_end_)) {
            type('\n');
            window_end_ = now + KEY_WINDOW;
            return false;
        }
        if (draft_.empty() && options_.ignore_empty_enter) return false;
        if (command_) {
            run_command();
            return false;
        }
        log_submit();
        exit_status_ = agent_turn(options_.agent, draft_);
        transcript_.push_back(shown_);
        clear_draft();
        ++submits_;
        busy_ = options_.busy.count() > 0 &&
                (!options_.busy_submits || submits_ <= *options_.busy_submits);
        return busy_;
    }

    // With --record-input, appends the bytes just read to the record file.
    void record_raw(std::string_view bytes) {
        if (options_.record_input.empty()) return;
        std::ofstream record(options_.record_input, std::ios::binary | std::ios::app);
        record.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        record.flush();
        if (!record) die("cannot write the record " + options_.record_input);
    }

    // With --typed-commands, a typed key that acts as a key rather than text:
    // ESC clears the draft; `/` or `!` on an empty draft starts a command (and
    // is kept in the draft as its first character). True when `c` was taken.
    bool typed_command_key(char c) {
        if (c == '\x1b') {
            clear_draft();
            command_ = false;
            return true;
        }
        if (draft_.empty() && (c == '/' || c == '!')) {
            command_ = true;
            type(c);
            return true;
        }
        return false;
    }

    // Enter on a command draft: the command "runs" (it is shown, not logged).
    void run_command() {
        transcript_.push_back("ran: " + draft_);
        clear_draft();
        command_ = false;
    }

    void log_submit() {
        std::ofstream log(options_.log, std::ios::binary | std::ios::app);
        log << draft_.size() << '\n' << draft_ << '\n';
        log.flush();
        if (!log) die("cannot write the log " + options_.log);
    }

    void draw() {
        winsize size{};
        int width = 80;
        int height = 24;
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            width = size.ws_col;
            height = size.ws_row;
        }
        std::vector<std::string> rows;
        for (const auto& entry : transcript_) {
            bool first = true;
            for (const auto line : lines_of(entry)) {
                wrap_into(rows, line, first ? "| " : "  ", width);
                first = false;
            }
            rows.emplace_back();
        }
        if (busy_) rows.emplace_back("(working)");
        bool first = true;
        for (const auto line : lines_of(shown_)) {
            wrap_into(rows, line, first ? "> " : "  ", width);
            first = false;
        }
        rows.push_back(busy_ ? "-- stand-in agent: working --" : "-- stand-in agent: idle --");
        const std::size_t shown = std::min(rows.size(), static_cast<std::size_t>(height));
        std::string frame = "\x1b[H\x1b[2J";
        for (std::size_t i = rows.size() - shown; i < rows.size(); ++i) {
            frame += rows[i];
            if (i + 1 < rows.size()) frame += "\r\n";
        }
        write_out(frame);
    }

    Options options_;
    std::string pending_;
    bool in_paste_ = false;
    bool command_ = false;  // the draft is a typed command (--typed-commands)
    bool busy_ = false;
    Clock::time_point window_end_{};
    // Where a collapsed paste stands in the draft and in the draft as drawn.
    struct Collapsed {
        std::size_t draft_start = 0;
        std::size_t shown_start = 0;
        std::size_t draft_end = 0;
    };

    std::string paste_;  // the paste being read
    std::string draft_;  // what a submit logs
    std::string shown_;  // the draft as drawn: collapsed pastes as their summary
    std::vector<Collapsed> collapsed_;
    int pastes_ = 0;
    long submits_ = 0;
    std::vector<std::string> transcript_;
    std::optional<int> exit_status_;
};

}  // namespace

// The answer to --help or -h anywhere among the arguments: what the stand-in
// is and its options. True when asked (the text is then printed).
bool answered_help(int argc, char** argv) {
    bool asked = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        asked = asked || arg == "--help" || arg == "-h";
    }
    if (!asked) return false;
    std::fputs(
        "usage: stand_in_agent --log FILE [OPTION...]\n"
        "A stand-in for an agent's input box, to run in a terminal pane (tmux): it shows\n"
        "the drafts submitted so far above a prompt, and appends each submitted draft to\n"
        "FILE as \"<byte count>\\n<bytes>\\n\". Type into it, or let `vesk poll PERCH listen`\n"
        "type messages into it. Its terminal is raw, so Ctrl-C is a key like any other:\n"
        "it ends when the pane closes (tmux kill-pane).\n"
        "\n"
        "  --log FILE            where submitted drafts are appended (required)\n"
        "  --swallow-enter       an Enter within the paste window after a paste, or 10 ms\n"
        "                        after a typed key, is a line break, as real agents do\n"
        "  --paste-window MS     that window after a paste (default 150)\n"
        "  --ignore-empty-enter  an Enter on an empty draft does nothing\n"
        "  --busy MS             after a submit, read no input for MS milliseconds\n"
        "  --busy-submits N      only the first N submits make it busy (default: all)\n"
        "  --collapse-pastes CHARS  draw a paste of more than CHARS characters in the\n"
        "                        draft as \"[Pasted text #N +M lines]\" (its whole text\n"
        "                        is still what Enter submits), as real agents do\n"
        "  --no-bracketed-paste  never turn bracketed paste on\n"
        "  --never-submit        take every Enter as a line break (an agent that hangs)\n"
        "  --alternate-screen    draw on the alternate screen, left at the end\n"
        "  --record-input FILE   append every byte read from the terminal to FILE\n"
        "  --typed-commands      act on typed `/`, `!` and ESC as an agent does\n"
        "  -h, --help            print this text\n"
        "\n",
        stdout);
    agent_help();
    return true;
}

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    if (answered_help(argc, argv)) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    Options options = parse(argc, argv);
    if (const auto ended = start_agent_role(options.agent, argc, argv)) return *ended;
    RawMode raw;
    struct sigaction redraw {};
    redraw.sa_handler = note_window_change;
    ::sigemptyset(&redraw.sa_mask);
    ::sigaction(SIGWINCH, &redraw, nullptr);
    return Agent(std::move(options)).run();
}
