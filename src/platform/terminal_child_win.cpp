// Windows: the child shares the console (a Ctrl-C there reaches every
// process on it; the wrapper catches its own as a stop request), there is no
// graceful end request, and replacing the process means starting the
// successor and waiting for it.
#include "platform/terminal_child.hpp"

#include "platform/win_exec.hpp"
#include "platform/win_handle.hpp"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <utility>

namespace vesk::platform {

using win::command_line;
using win::environment_block;
using win::last_error;

namespace {

// Shared by start() and replace_process(). On success the caller owns hProcess and must close it;
// the thread handle is closed here because nobody uses it.
std::expected<PROCESS_INFORMATION, std::error_code> create(const std::vector<std::string>& command,
                                                           const std::vector<EnvChange>& env) {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Kept in a non-const string because CreateProcessW may write into the command line it is
    // given.
    std::wstring line = command_line(command);
    std::wstring block = environment_block(env);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // FALSE means that the child inherits no handles by way of this call. The Unicode flag is
    // required because the environment block is made of wide characters.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                          block.data(), nullptr, &startup, &process)) {
        const auto error = last_error();
        return std::unexpected(win::start_error(error));
    }
    ::CloseHandle(process.hThread);
    return process;
}

}  // namespace

bool is_hangup(const ChildEnd&) {
    return false;
}

// `process` is null once the end has been collected or when adopt() could not open the program;
// wait_for and kill check for that. `pid` is kept for information only.
struct TerminalChild::State {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

TerminalChild::TerminalChild(State* state) : state_(state) {}

TerminalChild::TerminalChild(TerminalChild&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

TerminalChild& TerminalChild::operator=(TerminalChild&& other) noexcept {
    if (this != &other) {
        this->~TerminalChild();
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

TerminalChild::~TerminalChild() {
    if (state_ != nullptr && state_->process != nullptr) ::CloseHandle(state_->process);
    delete state_;
    state_ = nullptr;
}

std::expected<TerminalChild, std::error_code> TerminalChild::start(
    const std::vector<std::string>& command, const std::vector<EnvChange>& env) {
    auto process = create(command, env);
    if (!process) return std::unexpected(process.error());
    return TerminalChild(new State{process->hProcess, process->dwProcessId});
}

TerminalChild TerminalChild::adopt(std::uint32_t pid) {
    // The rights match the later calls: SYNCHRONIZE for the wait, the query right for the exit
    // code, and PROCESS_TERMINATE for kill(). If opening fails, the object still exists, but
    // wait_for answers "no child process" and kill() does nothing.
    HANDLE process =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                      static_cast<DWORD>(pid));
    return TerminalChild(new State{process, static_cast<DWORD>(pid)});
}

std::uint32_t TerminalChild::pid() const {
    return state_ != nullptr ? static_cast<std::uint32_t>(state_->pid) : 0;
}

std::expected<std::optional<ChildEnd>, std::error_code> TerminalChild::wait_for(
    std::chrono::milliseconds timeout) {
    if (state_ == nullptr || state_->process == nullptr) {
        return std::unexpected(std::make_error_code(std::errc::no_child_process));
    }
    // INFINITE is the largest DWORD, so the clamp stops one below it: a huge timeout becomes
    // 4294967294 ms, about 49 days, and never an endless wait. A negative one becomes 0, which
    // just checks.
    const DWORD wait_ms = static_cast<DWORD>(
        std::clamp<std::int64_t>(timeout.count(), 0, static_cast<std::int64_t>(INFINITE - 1)));
    const DWORD waited = ::WaitForSingleObject(state_->process, wait_ms);
    if (waited == WAIT_TIMEOUT) return std::nullopt;
    if (waited != WAIT_OBJECT_0) return std::unexpected(last_error());
    DWORD code = 0;
    if (!::GetExitCodeProcess(state_->process, &code)) return std::unexpected(last_error());
    ::CloseHandle(state_->process);
    // Marks the end as collected: the destructor will not close the handle a second time, and
    // another wait_for fails with "no child process".
    state_->process = nullptr;
    // The 32-bit code is kept bit for bit, so large ones turn negative: 0xC0000005 is reported as
    // -1073741819.
    return ChildEnd{static_cast<int>(code), 0};
}

void TerminalChild::request_end() {
    kill();
}

void TerminalChild::kill() {
    // The program ends with status 1, which wait_for cannot tell from a program that returned 1
    // itself. TerminateProcess does not wait for the end, so wait_for is still needed to learn of
    // it.
    if (state_ != nullptr && state_->process != nullptr) ::TerminateProcess(state_->process, 1);
}

void take_terminal_back() {}

std::error_code replace_process(const std::vector<std::string>& command,
                                const std::vector<EnvChange>& env) {
    auto process = create(command, env);
    if (!process) return process.error();
    ::WaitForSingleObject(process->hProcess, INFINITE);
    // Starts at 1 so that a failure to read the exit code ends this process with an error status
    // and not with success.
    DWORD code = 1;
    ::GetExitCodeProcess(process->hProcess, &code);
    ::ExitProcess(code);
    return {};  // not reached
}

// A caller that gets false cannot count on the successor being able to wait for a running child as
// its own.
bool replacement_keeps_children() {
    return false;
}

void catch_hangup() {}

// Windows has no hang-up apart from the console closing, which
// catch_stop_requests reports.
bool hangup_requested() {
    return false;
}

}  // namespace vesk::platform
