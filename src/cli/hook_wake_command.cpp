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
    const auto named = named_hook_perch(perch_option);
    if (!named) return fail(io, named.error());
    const auto perch = idle_perch(*named, input);
    if (!perch) return fail(io, perch.error());
    if (!perch->perch) {
        note(io, perch->why_none);
        return 0;
    }
    const WakeOptions options{wake_run_time(host_timeout), platform::parent_process_id(),
                              WAKE_CHECK_INTERVAL};
    const auto served = serve_wake(
        *perch->perch, options,
        [io](std::string_view text) -> std::expected<void, std::string> {
            if (auto written = write_out(io.err, text); !written) {
                return std::unexpected(output_failure(written.error()));
            }
            return {};
        },
        // The text is written and flushed and the messages are
        // marked delivered: the process ends at once, so a SIGKILL
        // has no moment between that mark and the exit status the
        // host reads. Nothing left to close holds anything the
        // system does not release with the process.
        [](std::size_t) { platform::end_process_now(WAKE_STATUS); });
    if (!served) return fail(io, served.error());
    if (served->end != WakeEnd::Delivered) return 0;
    if (served->warning) (void)fail(io, *served->warning);
    return WAKE_STATUS;
}

}  // namespace vesk::cli
