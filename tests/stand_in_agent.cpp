// A stand-in for an agent program's input box, run in a terminal pane by the
// listener's tests, the demo and the benchmark. It puts the terminal in raw
// mode, turns bracketed paste on, draws the submitted drafts above a prompt
// with the draft being typed (wrapped to the pane, its last rows shown when it
// is taller than the pane) and a status row, and appends every submitted
// draft to a log as "<byte count>\n<bytes>\n".
//
//   stand_in_agent --log FILE [--swallow-enter] [--paste-window MS]
//                  [--ignore-empty-enter] [--busy MS] [--no-bracketed-paste]
//                  [--never-submit]
//
// The quirks of real agents, each switched on by its option:
//   --swallow-enter       an Enter within 150 ms (--paste-window) after a paste
//                         ends or 10 ms after a typed key is a line break in the
//                         draft, and so is every further Enter inside the window
//                         (a line break is a typed key)
//   --ignore-empty-enter  an Enter on an empty draft does nothing (without it,
//                         the empty draft is submitted and logged)
//   --busy MS             after a submit, reads no input for MS milliseconds
//   --no-bracketed-paste  never turns bracketed paste on
// and, for the tests of failures, --never-submit: an agent that hangs with its
// draft, taking every Enter as a line break. --help prints the options.
// POSIX only.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
constexpr milliseconds KEY_WINDOW{10};

struct Options {
    std::string log;
    bool swallow_enter = false;
    milliseconds paste_window{150};
    bool ignore_empty_enter = false;
    milliseconds busy{0};
    bool bracketed_paste = true;
    bool never_submit = false;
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
        } else if (arg == "--no-bracketed-paste") {
            options.bracketed_paste = false;
        } else if (arg == "--never-submit") {
            options.never_submit = true;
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

    void run() {
        if (options_.bracketed_paste) write_out("\x1b[?2004h");
        draw();
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(n));
            take_input(Clock::now());
        }
        if (options_.bracketed_paste) write_out("\x1b[?2004l");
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
                    append_pasted(rest.substr(0, rest.size() - keep));
                    at += rest.size() - keep;
                    break;
                }
                append_pasted(rest.substr(0, end));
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
            if (c == '\r') {
                if (press_enter(now)) {
                    // Working: the rest of the input waits, unread, as in a real agent.
                    pending_.erase(0, at);
                    at = 0;
                    draw();
                    std::this_thread::sleep_for(options_.busy);
                    busy_ = false;
                }
                continue;
            }
            if (c == 0x7f || c == 0x08) {
                erase_last();
            } else {
                draft_.push_back(c == '\n' ? '\n' : c);
            }
            window_end_ = now + KEY_WINDOW;
        }
        pending_.erase(0, at);
        draw();
    }

    void append_pasted(std::string_view text) {
        for (const char c : text) draft_.push_back(c == '\r' ? '\n' : c);
    }

    void erase_last() {
        while (!draft_.empty() && (static_cast<unsigned char>(draft_.back()) & 0xC0) == 0x80) {
            draft_.pop_back();
        }
        if (!draft_.empty()) draft_.pop_back();
    }

    // An Enter: a line break, nothing, or a submit. True after a submit that
    // leaves the agent working.
    bool press_enter(Clock::time_point now) {
        if (options_.never_submit || (options_.swallow_enter && now < window_end_)) {
            draft_.push_back('\n');
            window_end_ = now + KEY_WINDOW;
            return false;
        }
        if (draft_.empty() && options_.ignore_empty_enter) return false;
        log_submit();
        transcript_.push_back(draft_);
        draft_.clear();
        busy_ = options_.busy.count() > 0;
        return busy_;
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
        for (const auto line : lines_of(draft_)) {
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
    bool busy_ = false;
    Clock::time_point window_end_{};
    std::string draft_;
    std::vector<std::string> transcript_;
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
        "  --no-bracketed-paste  never turn bracketed paste on\n"
        "  --never-submit        take every Enter as a line break (an agent that hangs)\n"
        "  -h, --help            print this text\n",
        stdout);
    return true;
}

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    if (answered_help(argc, argv)) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    Options options = parse(argc, argv);
    RawMode raw;
    Agent(std::move(options)).run();
    return 0;
}
