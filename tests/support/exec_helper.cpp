// A program that carries a lock or a pseudo-terminal across an exec of itself
// and adopts it on the other side, for the tests of keep_across_exec and
// adopt (tests/platform/test_carry_across_exec.cpp). Each step reports through
// files, and the exit status is 0 only when every step held.
//
//   exec_helper lock PATH DIR              takes the lock of PATH, writes DIR/locked,
//                                          carries it and execs `adopt-lock`
//   exec_helper adopt-lock PATH FD DIR     adopts it, checks it is PATH's and no
//                                          longer inherited, writes DIR/adopted,
//                                          holds it until DIR/end exists
//   exec_helper terminal DIR               starts `sh` on a pseudo-terminal, carries
//                                          it and execs `adopt-terminal`
//   exec_helper adopt-terminal FD PID DIR  adopts it, has the program echo a line
//                                          and end, writes DIR/adopted with what it read
//   exec_helper raw DIR                    puts a terminal of its own in raw mode and
//                                          execs `adopt-raw` with the mode to put back
//   exec_helper adopt-raw FD MODE DIR      adopts raw mode (still on), restores it and
//                                          writes DIR/adopted once the mode is back
// POSIX only.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lock.hpp"
#include "platform/platform.hpp"
#include "platform/program.hpp"
#include "platform/pseudo_terminal.hpp"
#include "platform/stream.hpp"
#include "platform/terminal_child.hpp"
#include "platform/terminal_mode.hpp"

namespace {

using namespace vesk;
using std::chrono::milliseconds;

int failed(std::string_view what, const std::error_code& error = {}) {
    std::fprintf(stderr, "exec_helper: %.*s%s%s\n", static_cast<int>(what.size()), what.data(),
                 error ? ": " : "", error ? error.message().c_str() : "");
    return 1;
}

bool note(const std::filesystem::path& path, std::string_view text) {
    return platform::write_file(path, text).has_value();
}

std::string self() {
    return platform::path_to_utf8(platform::current_executable().value_or("")).value_or("");
}

// True when a program started now would find descriptor `fd` open.
bool inherited(std::int64_t fd) {
    const auto ran = platform::run_program(
        {"/bin/sh", "-c", "[ -e /dev/fd/" + std::to_string(fd) + " ]"}, "", milliseconds(10000));
    return ran && ran->exit_status == 0;
}

int carry_lock(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto lock = platform::ProcessLock::try_acquire(path);
    if (!lock || !*lock) return failed("cannot take the lock");
    if (!note(dir / "locked", "")) return failed("cannot write locked");
    platform::sleep_for(milliseconds(200));  // the test is trying to take it meanwhile
    const auto fd = (*lock)->keep_across_exec();
    if (!fd) return failed("keep_across_exec", fd.error());
    const auto error = platform::replace_process(
        {self(), "adopt-lock", path.string(), std::to_string(*fd), dir.string()}, {});
    return failed("exec", error);
}

int adopt_lock(const std::filesystem::path& path, std::int64_t fd,
               const std::filesystem::path& dir) {
    auto lock = platform::ProcessLock::adopt(fd);
    if (!lock) return failed("adopt", lock.error());
    if (!lock->is_lock_of(path)) return failed("the adopted lock is not the file's");
    if (inherited(fd)) return failed("the adopted lock is still inherited");
    if (!note(dir / "adopted", "")) return failed("cannot write adopted");
    while (!std::filesystem::exists(dir / "end")) platform::sleep_for(milliseconds(20));
    return 0;
}

int carry_terminal(const std::filesystem::path& dir) {
    auto terminal = platform::PseudoTerminal::start(
        {"/bin/sh", "-c", "stty -echo; read line; echo \"got:$line\""}, {}, {});
    if (!terminal) return failed("start", terminal.error());
    const auto carried = terminal->keep_across_exec();
    if (!carried) return failed("keep_across_exec", carried.error());
    const auto error =
        platform::replace_process({self(), "adopt-terminal", std::to_string(carried->master),
                                   std::to_string(carried->pid), dir.string()},
                                  {});
    return failed("exec", error);
}

int adopt_terminal(std::int64_t fd, std::uint32_t pid, const std::filesystem::path& dir) {
    auto terminal = platform::PseudoTerminal::adopt({fd, pid});
    if (!terminal) return failed("adopt", terminal.error());
    if (terminal->pid() != pid) return failed("the adopted terminal names another program");
    if (inherited(fd)) return failed("the adopted master is still inherited");
    if (auto written = platform::write_all(terminal->input(), "across\r"); !written) {
        return failed("write", written.error());
    }
    std::string seen;
    char buffer[256];
    while (seen.find("got:across") == std::string::npos) {
        const auto got = platform::read_some(terminal->output(), buffer);
        if (!got) return failed("read", got.error());
        if (*got == 0) break;
        seen.append(buffer, *got);
    }
    const auto ended = terminal->wait_for(milliseconds(10000));
    if (!ended || !*ended) return failed("the program did not end");
    if ((*ended)->exit_status != 0) return failed("the program failed");
    return note(dir / "adopted", seen) ? 0 : failed("cannot write adopted");
}

bool line_editing(int fd) {
    termios mode{};
    return ::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ICANON) != 0 &&
           (mode.c_lflag & ECHO) != 0;
}

int carry_raw(const std::filesystem::path& dir) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return failed("openpty");
    if (!line_editing(slave)) return failed("a new terminal without line editing");
    auto raw = platform::RawMode::enter({slave});
    if (!raw) return failed("enter", raw.error());
    if (line_editing(slave)) return failed("raw mode did not take");
    // Both sides are inherited (openpty does not close them on exec).
    const auto error = platform::replace_process(
        {self(), "adopt-raw", std::to_string(slave), raw->carried_mode(), dir.string()}, {});
    return failed("exec", error);
}

int adopt_raw(int fd, const std::string& mode, const std::filesystem::path& dir) {
    if (line_editing(fd)) return failed("raw mode was put back before the exec");
    auto raw = platform::RawMode::adopt({fd}, mode);
    if (!raw) return failed("adopt", raw.error());
    if (line_editing(fd)) return failed("adopt changed the mode");
    if (auto restored = raw->restore(); !restored) return failed("restore", restored.error());
    if (!line_editing(fd)) return failed("the mode put back is not the one found");
    return note(dir / "adopted", "") ? 0 : failed("cannot write adopted");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "lock") return carry_lock(args[1], args[2]);
    if (args.size() == 4 && args[0] == "adopt-lock") {
        return adopt_lock(args[1], std::stoll(args[2]), args[3]);
    }
    if (args.size() == 2 && args[0] == "terminal") return carry_terminal(args[1]);
    if (args.size() == 4 && args[0] == "adopt-terminal") {
        return adopt_terminal(std::stoll(args[1]), static_cast<std::uint32_t>(std::stoul(args[2])),
                              args[3]);
    }
    if (args.size() == 2 && args[0] == "raw") return carry_raw(args[1]);
    if (args.size() == 4 && args[0] == "adopt-raw") {
        return adopt_raw(std::stoi(args[1]), args[2], args[3]);
    }
    return failed("usage: exec_helper lock PATH DIR | terminal DIR | raw DIR");
}
