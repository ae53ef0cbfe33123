// Windows implementation of platform/detached_child.hpp: CreateProcessW of a
// detached process in a group of its own, whose standard input is the read
// end of an anonymous pipe and whose output and error are the null device;
// an attribute list limits what it inherits to those two handles.
#include <algorithm>
#include <utility>

#include "platform/detached_child.hpp"
#include "platform/win_exec.hpp"
#include "platform/win_handle.hpp"

namespace vesk::platform {

using win::Handle;
using win::last_error;

std::expected<DetachedChild, std::error_code> DetachedChild::start(
    const std::vector<std::string>& command) {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) return std::unexpected(last_error());
    Handle read_end(read_raw);
    Handle write_end(write_raw);
    if (!::SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, 0)) {
        return std::unexpected(last_error());
    }
    Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, win::SHARE_ALL, &inherit,
                                     OPEN_EXISTING, 0, nullptr));
    if (!null_device.valid()) return std::unexpected(last_error());

    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        return std::unexpected(last_error());
    }
    HANDLE inherited[2] = {read_end.get(), null_device.get()};
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr)) {
        const auto error = last_error();
        ::DeleteProcThreadAttributeList(list);
        return std::unexpected(error);
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = read_end.get();
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = list;
    std::wstring line = win::command_line(command);
    PROCESS_INFORMATION process{};
    const bool started =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                         DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, nullptr, &startup.StartupInfo, &process);
    const auto error = last_error();
    ::DeleteProcThreadAttributeList(list);
    if (!started) {
        return std::unexpected(win::start_error(error));
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return DetachedChild(reinterpret_cast<std::intptr_t>(write_end.release()),
                         static_cast<std::uint32_t>(process.dwProcessId));
}

DetachedChild::DetachedChild(DetachedChild&& other) noexcept
    : pipe_(std::exchange(other.pipe_, -1)), pid_(std::exchange(other.pid_, 0)) {}

DetachedChild& DetachedChild::operator=(DetachedChild&& other) noexcept {
    if (this != &other) {
        if (pipe_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(pipe_));
        pipe_ = std::exchange(other.pipe_, -1);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

DetachedChild::~DetachedChild() {
    if (pipe_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(pipe_));
}

std::expected<void, std::error_code> DetachedChild::send(std::string_view bytes) const {
    if (pipe_ == -1) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    while (!bytes.empty()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 65536));
        if (!::WriteFile(reinterpret_cast<HANDLE>(pipe_), bytes.data(), chunk, &wrote, nullptr)) {
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(wrote);
    }
    return {};
}

}  // namespace vesk::platform
