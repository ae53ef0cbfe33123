// Windows implementation of platform/program.hpp: CreateProcessW with three
// temporary files as the standard streams.
#include <algorithm>
#include <cstdint>

#include "platform/program.hpp"
#include "platform/win_exec.hpp"
#include "platform/win_handle.hpp"
#include "platform/win_text.hpp"

namespace vesk::platform {

using win::append_quoted;
using win::Handle;
using win::last_error;
using win::SHARE_ALL;
using win::to_wide_strict;

namespace {

// A private temporary file that the child inherits as a standard stream
// and that is deleted when the last handle to it closes. A file rather than a
// pipe: the program ends and its output is read whole, also when a process it
// started keeps the stream open.
std::expected<Handle, std::error_code> open_stream_file() {
    wchar_t dir[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, dir);
    if (length == 0 || length > MAX_PATH) return std::unexpected(last_error());
    wchar_t name[MAX_PATH + 1];
    if (::GetTempFileNameW(dir, L"vsk", 0, name) == 0) return std::unexpected(last_error());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle file(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, SHARE_ALL, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr));
    if (!file.valid()) {
        const auto error = last_error();
        ::DeleteFileW(name);
        return std::unexpected(error);
    }
    return file;
}

std::error_code rewind(const Handle& file) {
    LARGE_INTEGER start{};
    return ::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) ? std::error_code{}
                                                                      : last_error();
}

// The whole content of a stream file, from its start.
std::expected<std::string, std::error_code> read_stream_file(const Handle& file) {
    if (auto failed = rewind(file)) return std::unexpected(failed);
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    for (;;) {
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return std::unexpected(last_error());
        }
        if (got == 0) return content;
        content.append(buffer, got);
    }
}

}  // namespace

std::expected<ProgramResult, std::error_code> run_program(const std::vector<std::string>& command,
                                                          std::string_view input,
                                                          std::chrono::milliseconds limit) {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::wstring line;
    for (const auto& arg : command) {
        const auto wide = to_wide_strict(arg);
        if (!wide) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
        if (!line.empty()) line.push_back(L' ');
        append_quoted(line, *wide);
    }
    auto in = open_stream_file();
    if (!in) return std::unexpected(in.error());
    auto out = open_stream_file();
    if (!out) return std::unexpected(out.error());
    auto err = open_stream_file();
    if (!err) return std::unexpected(err.error());
    while (!input.empty()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size(), 65536));
        if (!::WriteFile(in->get(), input.data(), chunk, &wrote, nullptr)) {
            return std::unexpected(last_error());
        }
        input.remove_prefix(wrote);
    }
    if (auto failed = rewind(*in)) return std::unexpected(failed);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in->get();
    startup.hStdOutput = out->get();
    startup.hStdError = err->get();
    PROCESS_INFORMATION process{};
    // A process group of its own: a Ctrl-C at the console reaches the caller alone.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                          &process)) {
        const auto error = last_error();
        return std::unexpected(win::start_error(error));
    }
    const Handle child(process.hProcess);
    const Handle thread(process.hThread);
    const DWORD wait_ms = static_cast<DWORD>(
        std::clamp<std::int64_t>(limit.count(), 0, static_cast<std::int64_t>(INFINITE - 1)));
    const DWORD waited = ::WaitForSingleObject(child.get(), wait_ms);
    if (waited != WAIT_OBJECT_0) {
        ::TerminateProcess(child.get(), 1);
        ::WaitForSingleObject(child.get(), INFINITE);
        return std::unexpected(waited == WAIT_TIMEOUT ? std::make_error_code(std::errc::timed_out)
                                                      : last_error());
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(child.get(), &code)) return std::unexpected(last_error());
    ProgramResult result;
    result.exit_status = static_cast<int>(code);
    auto output = read_stream_file(*out);
    if (!output) return std::unexpected(output.error());
    auto errors = read_stream_file(*err);
    if (!errors) return std::unexpected(errors.error());
    result.output = std::move(*output);
    result.errors = std::move(*errors);
    return result;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    const auto wide = to_wide_strict(name);
    if (!wide || wide->empty()) return std::nullopt;
    // SearchPathW looks where CreateProcessW does for a name without a
    // directory: the program's directory, the current one, the system's,
    // then PATH; a name with a directory is taken as it is.
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::SearchPathW(nullptr, wide->c_str(), L".exe",
                                           static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (length == 0) return std::nullopt;
        if (length < found.size()) {
            found.resize(length);
            break;
        }
        found.resize(length);
    }
    const DWORD attributes = ::GetFileAttributesW(found.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    return std::filesystem::path(found);
}

}  // namespace vesk::platform
