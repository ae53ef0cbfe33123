// The perch record `info.json`: who a perch is, how and when it was started,
// which process and agent session run it, and its state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "platform/clock.hpp"

namespace vesk {

// The state of a perch, in ordinal order. Written in JSON as the lowercase word.
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// The JSON text of a state: "listener", "capsule", ...
[[nodiscard]] std::string_view json_text(PerchState state);

// The code name of a state: "Listener", "Capsule", ...
[[nodiscard]] std::string_view state_name(PerchState state);

// The state whose JSON text is exactly `text`; nothing for any other text.
[[nodiscard]] std::optional<PerchState> parse_perch_state(std::string_view text);

// Prints the code name.
std::ostream& operator<<(std::ostream& out, PerchState state);

// A process id: a number, or text kept exactly as read. The form survives a
// read-write cycle.
using PidValue = std::variant<std::uint32_t, std::string>;

// The perch record. Field order is the JSON key order.
struct InfoJson {
    std::string vesk_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;  // empty: no session known
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;

    // A new record: pid as a number, `started` stamped now, no parent id or agent id.
    [[nodiscard]] static InfoJson make(std::string_view vesk_id, std::string_view mode,
                                       std::uint32_t pid, std::string_view session_id,
                                       PerchState state, std::optional<std::uint32_t> parent_pid);

    bool operator==(const InfoJson&) const = default;
};

// The start-time text for a local time and its UTC offset: "YYYY-MM-DD HH:MM:SS"
// and a zone label, "PST" at offset -28800, "PDT" at -25200, "PT" otherwise.
[[nodiscard]] std::string started_stamp(const platform::LocalDateTime& local);

// The start-time text for the current local time.
[[nodiscard]] std::string started_stamp();

// The record as compact JSON in key order; optional fields only when present.
[[nodiscard]] std::string to_json(const InfoJson& record);

// Reads a record from JSON text; fails with a message naming the offending
// key, value or position. Whitespace only may follow the document.
[[nodiscard]] std::expected<InfoJson, std::string> from_json(std::string_view text);

}  // namespace vesk
