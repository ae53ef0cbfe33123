// Windows implementation of platform/process.hpp.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.hpp"
#include "platform/win_handle.hpp"
#include "platform/win_text.hpp"

// Must follow windows.h.
#include <tlhelp32.h>

namespace vesk::platform {

using win::Handle;
using win::last_error;
using win::ticks_of;
using win::without_verbatim_prefix;

std::uint32_t parent_process_id() {
    const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return 0;
    const DWORD self = ::GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
    }
    return 0;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::expected<std::filesystem::path, std::error_code> current_executable() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return std::unexpected(last_error());
        // A name that fills the buffer was cut short.
        if (n < name.size()) {
            name.resize(n);
            return std::filesystem::path(without_verbatim_prefix(std::move(name)));
        }
        name.resize(name.size() * 2);
    }
}

ProcessStatus process_status(std::uint32_t pid) {
    if (pid == 0) return {};
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                 static_cast<DWORD>(pid)));
    if (!process.valid()) {
        // Access denied: it exists, but belongs to someone else. Any other
        // refusal (an invalid parameter) means there is no such process.
        if (::GetLastError() == ERROR_ACCESS_DENIED) return {true, 0};
        return {};
    }
    // The handle of an ended process stays signalled while anyone holds it.
    if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return {};
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return {true, 0};
    return {true, static_cast<std::int64_t>(ticks_of(created) & 0x7fff'ffff'ffff'ffffULL)};
}

void stop_process(std::string_view message, std::string_view description) {
    std::string line;
    line.reserve(STOP_LINE_PREFIX.size() + message.size() + description.size() + 3);
    line.append(STOP_LINE_PREFIX).append(message).append(": ").append(description).push_back('\n');
    // Binary mode: the line ends in a line feed alone, as elsewhere.
    std::fflush(stderr);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace vesk::platform
