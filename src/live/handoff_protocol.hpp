// What a live wrapper and the executable that is to take its session over must
// agree on before the exec: the handoff probe, which the candidate answers
// with the format of the handoff state and the version of the carried-
// descriptor protocol it speaks; and that protocol, the descriptors kept open
// across the exec, named in VESK_HANDOFF_FDS.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/program.hpp"
#include "platform/pseudo_terminal.hpp"
#include "platform/terminal_mode.hpp"

namespace vesk {

// The option of `vesk live` that answers the probe and does nothing else.
inline constexpr std::string_view HANDOFF_PROBE_OPTION = "--handoff-probe";

// The handoff state's format (wrapper-state.json as write_atomic writes it)
// and the carried-descriptor protocol, each a version number.
inline constexpr std::uint32_t HANDOFF_STATE_FORMAT = 1;
inline constexpr std::uint32_t CARRIED_PROTOCOL = 1;

// How long a candidate gets to answer the probe.
inline constexpr std::chrono::milliseconds HANDOFF_PROBE_LIMIT{5000};

// The one line (no line feed) the probe prints:
// "vesk handoff: state 1, carried 1".
[[nodiscard]] std::string handoff_probe_line();

// Why a candidate was refused, and whether to probe it again at the next
// pulse even if it does not change: a file that could not be run because it
// was open for writing (being installed in place, or held by a program that
// inherited a writer's descriptor) may run once that ends; any other refusal
// waits for the file to change.
struct ProbeRefusal {
    std::string why;
    bool again_at_next_pulse = false;

    bool operator==(const ProbeRefusal&) const = default;
};

// Why a candidate's run of the probe refuses it: it did not start, did not
// end within its limit, ended by a signal or with a status other than 0, or
// printed anything but handoff_probe_line and one line feed; nothing when it
// answered as this executable does.
[[nodiscard]] std::optional<ProbeRefusal> probe_refusal(
    const std::expected<platform::ProgramResult, std::error_code>& ran);

// Runs `candidate` live --handoff-probe as a program (never exec'd: a broken
// file cannot take this process with it), within HANDOFF_PROBE_LIMIT; why it
// is refused, or nothing when it may take over.
[[nodiscard]] std::optional<ProbeRefusal> probe_successor(const std::filesystem::path& candidate);

// The descriptors a wrapper keeps open across the exec to its successor:
// LIVE_LOCK_FILE's lock, the listener's perch and pane locks, and the agent's
// terminal (its master and the agent's process id) while the agent runs on one;
// with them, the mode to put back on the person's terminal, which stays in
// raw mode across the exec (RawMode::carried_mode, lowercase hexadecimal).
struct CarriedDescriptors {
    std::optional<std::int64_t> live_lock;
    std::optional<std::int64_t> perch_lock;
    std::optional<std::int64_t> pane_lock;
    std::optional<platform::CarriedTerminal> terminal;
    std::optional<std::string> person_mode;

    bool operator==(const CarriedDescriptors&) const = default;
};

// The value of VESK_HANDOFF_FDS for `carried`: the protocol version, then one
// word per descriptor present, "live=N", "perch=N", "pane=N",
// "terminal=N:PID" and "mode=HEX", separated by single spaces
// ("1 live=5 perch=6").
[[nodiscard]] std::string carried_text(const CarriedDescriptors& carried);

// The descriptors named by `text` as carried_text writes it; nothing when it
// names another protocol version, a word twice, a word that is not one of
// those, or a number that is not a plain decimal in range (descriptors 0 to
// 2^31-1, process ids 1 to 2^31-1), or a mode that is not lowercase
// hexadecimal of whole bytes.
[[nodiscard]] std::optional<CarriedDescriptors> parse_carried(std::string_view text);

}  // namespace vesk
