#include "cli/hook_wake_command.hpp"

#include "cli/error_line.hpp"
#include "cli/output.hpp"
#include "host/idle_delivery.hpp"
#include "host/wake.hpp"
#include "platform/platform.hpp"

namespace vesk::cli {

int hook_wake(Streams io, const HookInput& input, const std::optional<std::string>& perch_option,
              std::chrono::seconds host_timeout) {
    // Caught before anything is taken: a stop puts back what it finds taken.
    platform::catch_stop_requests();
    platform::catch_hangup_as_stop();
    // A watcher that has ended makes telling it fail, not end this process.
    platform::ignore_write_signals();
    const auto named = named_hook_perch(perch_option);
    if (!named) return fail(io, named.error());
    const auto perch = idle_perch(*named, input);
    if (!perch) return fail(io, perch.error());
    if (!perch->perch) {
        note(io, perch->why_none);
        return 0;
    }
    const auto exe = platform::current_executable();
    if (!exe) return fail(io, "cannot find this executable: " + exe.error().message());
    const auto exe_text = platform::path_to_utf8(*exe);
    if (!exe_text) return fail(io, "this executable's path is not UTF-8");
    const WakeOptions options{
        wake_run_time(host_timeout),
        platform::parent_process_id(),
        WAKE_CHECK_INTERVAL,
        {*exe_text, "hook", std::string(WAKE_WATCH_COMMAND), "--perch", perch->perch->str()}};
    auto served = serve_wake(*perch->perch, options,
                             [io](std::string_view text) -> std::expected<void, std::string> {
                                 if (auto written = write_out(io.err, text); !written) {
                                     return std::unexpected(output_failure(written.error()));
                                 }
                                 return {};
                             });
    if (!served) return fail(io, served.error());
    if (served->end != WakeEnd::Delivered || !served->watcher) return 0;
    // The text is written whole; the byte tells the watcher so, and the
    // process ends in the very next call: the watcher marks the messages
    // delivered once it sees the end. A watcher that cannot be told puts them
    // back (or, killed, leaves them to be recovered), and without status 2
    // the host shows nothing.
    if (auto told = served->watcher->send(std::string_view(&WAKE_WRITTEN_BYTE, 1)); !told) {
        return fail(io, "the messages were written but their watcher could not be told (" +
                            told.error().message() + "): they go out again");
    }
    platform::end_process_now(WAKE_STATUS);
}

}  // namespace vesk::cli
