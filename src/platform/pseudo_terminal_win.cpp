// Windows implementation of platform/pseudo_terminal.hpp: a pseudo console
// (ConPTY) between two pipes, the program started attached to it. Closing the
// pseudo console ends the programs attached to it; an owner that dies closes
// it with its handles.
#include "platform/pseudo_terminal.hpp"

#include <algorithm>
#include <utility>

#include "platform/win_exec.hpp"
#include "platform/win_handle.hpp"

namespace vesk::platform {

using win::Handle;
using win::last_error;

// Runs a program attached to a pseudo console that sits between two pipes, with State holding
// everything one running program needs. start() builds that State step by step and hands it to the
// object only once the process exists, so an early return lets the handles and the console go by
// destruction. Bytes then flow through the Streams that input() and output() lend out. The console
// and the process handle end separately: hang_up() closes the console and both pipes, while
// wait_for() and kill() depend only on the process handle and still work afterwards.
struct PseudoTerminal::State {
    Handle to_program{INVALID_HANDLE_VALUE};    // written: what the program reads
    Handle from_program{INVALID_HANDLE_VALUE};  // read: what the program writes
    HPCON console = nullptr;
    Handle process{INVALID_HANDLE_VALUE};
    DWORD pid = 0;

    // Copies are deleted because two States with the same console would both close it.
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // HPCON is a raw value without an owner type, so it is closed here, before the member handles
    // are destroyed. After hang_up() it is null and is skipped.
    ~State() {
        if (console != nullptr) ::ClosePseudoConsole(console);
    }
};

PseudoTerminal::PseudoTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here because unique_ptr can only delete State where
// the type is complete. Move assignment destroys the State held before, which closes its console.
PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept = default;
PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept = default;
PseudoTerminal::~PseudoTerminal() = default;

namespace {

// COORD takes the width first: 24 rows by 80 columns becomes X = 80, Y = 24.
COORD native_size(WindowSize size) {
    return COORD{static_cast<SHORT>(size.columns), static_cast<SHORT>(size.rows)};
}

}  // namespace

std::expected<PseudoTerminal, std::error_code> PseudoTerminal::start(
    const std::vector<std::string>& command, const std::vector<EnvChange>& env, WindowSize size) {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto state = std::make_unique<State>();
    HANDLE console_in = nullptr;
    HANDLE console_out = nullptr;
    HANDLE to_program = nullptr;
    HANDLE from_program = nullptr;
    if (!::CreatePipe(&console_in, &to_program, nullptr, 0)) return std::unexpected(last_error());
    Handle console_in_owner(console_in);
    state->to_program = Handle(to_program);
    if (!::CreatePipe(&from_program, &console_out, nullptr, 0)) {
        return std::unexpected(last_error());
    }
    Handle console_out_owner(console_out);
    state->from_program = Handle(from_program);
    const HRESULT created =
        ::CreatePseudoConsole(native_size(size), console_in, console_out, 0, &state->console);
    if (FAILED(created)) {
        return std::unexpected(std::error_code(static_cast<int>(created), std::system_category()));
    }
    // The pseudo console holds its own copies of its ends.
    (void)console_in_owner.close();
    (void)console_out_owner.close();

    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        return std::unexpected(last_error());
    }
    const bool attached =
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, state->console,
                                    sizeof state->console, nullptr, nullptr);
    if (!attached) {
        const auto error = last_error();
        ::DeleteProcThreadAttributeList(list);
        return std::unexpected(error);
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    std::wstring line = win::command_line(command);
    std::wstring block = win::environment_block(env);
    PROCESS_INFORMATION process{};
    const bool started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                          EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                          block.data(), nullptr, &startup.StartupInfo, &process);
    const auto error = last_error();
    ::DeleteProcThreadAttributeList(list);
    if (!started) {
        return std::unexpected(win::start_error(error));
    }
    ::CloseHandle(process.hThread);
    state->process = Handle(process.hProcess);
    state->pid = process.dwProcessId;
    return PseudoTerminal(std::move(state));
}

std::uint32_t PseudoTerminal::pid() const {
    return state_ ? static_cast<std::uint32_t>(state_->pid) : 0;
}

Stream PseudoTerminal::output() const {
    // Gives -1 both for a moved-from object and for a pipe that was closed.
    return {state_ && state_->from_program.valid()
                ? reinterpret_cast<std::intptr_t>(state_->from_program.get())
                : -1};
}

Stream PseudoTerminal::input() const {
    return {state_ && state_->to_program.valid()
                ? reinterpret_cast<std::intptr_t>(state_->to_program.get())
                : -1};
}

std::expected<void, std::error_code> PseudoTerminal::resize(WindowSize size) {
    if (!state_ || state_->console == nullptr) {
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    }
    const HRESULT resized = ::ResizePseudoConsole(state_->console, native_size(size));
    if (FAILED(resized)) {
        return std::unexpected(std::error_code(static_cast<int>(resized), std::system_category()));
    }
    return {};
}

std::expected<std::optional<ChildEnd>, std::error_code> PseudoTerminal::wait_for(
    std::chrono::milliseconds timeout) {
    if (!state_ || !state_->process.valid()) {
        return std::unexpected(std::make_error_code(std::errc::no_child_process));
    }
    // Negative timeouts become 0, a mere check. The upper bound is one below INFINITE, so a huge
    // timeout stays a bounded wait: -5 gives 0, and 5000000000 gives 4294967294.
    const DWORD wait_ms = static_cast<DWORD>(
        std::clamp<std::int64_t>(timeout.count(), 0, static_cast<std::int64_t>(INFINITE - 1)));
    const DWORD waited = ::WaitForSingleObject(state_->process.get(), wait_ms);
    if (waited == WAIT_TIMEOUT) return std::nullopt;
    if (waited != WAIT_OBJECT_0) return std::unexpected(last_error());
    DWORD code = 0;
    // Closing the handle after the exit code is read marks the program as reaped: a later
    // wait_for() fails with no child process, and kill() does nothing.
    if (!::GetExitCodeProcess(state_->process.get(), &code)) return std::unexpected(last_error());
    (void)state_->process.close();
    // Codes above the int range turn negative: 0xC0000005 comes out as -1073741819.
    return ChildEnd{static_cast<int>(code), 0};
}

void PseudoTerminal::request_end() {
    kill();
}

void PseudoTerminal::kill() {
    // The handle stays open, so wait_for() can still collect the end, with exit code 1 if this
    // call ended the program.
    if (state_ && state_->process.valid()) ::TerminateProcess(state_->process.get(), 1);
}

std::expected<PseudoTerminal, std::error_code> PseudoTerminal::adopt(const CarriedTerminal&) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
}

std::expected<CarriedTerminal, std::error_code> PseudoTerminal::keep_across_exec() {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
}

void PseudoTerminal::close_on_exec() {}

std::error_code PseudoTerminal::hang_up() {
    // A null console marks a side already closed, which makes repeated calls harmless.
    if (!state_ || state_->console == nullptr) return {};
    ::ClosePseudoConsole(std::exchange(state_->console, nullptr));
    // Both pipes are closed even if the first close fails; the first error is the one returned.
    const auto to_error = state_->to_program.close();
    const auto from_error = state_->from_program.close();
    return to_error ? to_error : from_error;
}

}  // namespace vesk::platform
