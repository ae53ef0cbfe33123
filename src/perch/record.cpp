/*
 * Turns a perch record into JSON text and back, and builds new records stamped with the local
 * time. Reading runs through from_json, which has each member stored by its index in KEYS and then
 * checks that the required keys were present. Writing runs through to_json, which appends the
 * members one by one and spells the keys itself, so a key's name must agree in both places. State
 * words come from json_text in both directions.
 */
#include "perch/record.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "base/decimal.hpp"
#include "base/json_strict.hpp"

namespace vesk {

namespace {

// Parsing and the unknown-state message both walk this list, so a state left out of it could be
// written by json_text but not read back. Its order is the order in which the message offers the
// choices.
constexpr std::array<PerchState, 7> STATES = {
    PerchState::Listener, PerchState::Capsule, PerchState::Live,   PerchState::Psyche,
    PerchState::Spine,    PerchState::Touch,   PerchState::Working};

constexpr std::uint64_t MAX_U32 = std::numeric_limits<std::uint32_t>::max();

// JSON keys in field order; the first six are required, in the order a missing
// one is reported.
constexpr std::array<std::string_view, 9> KEYS = {"vesk_id",    "started",    "mode",
                                                  "pid",        "session_id", "state",
                                                  "parent_pid", "parent_id",  "agent_id"};
// Each value is the index of its key in KEYS: FIELD_PID is 3 and KEYS[3] is "pid". Moving an entry
// in one list but not the other would make store() put values into the wrong field.
enum Field : std::size_t {
    FIELD_VESK_ID,
    FIELD_STARTED,
    FIELD_MODE,
    FIELD_PID,
    FIELD_SESSION_ID,
    FIELD_STATE,
    FIELD_PARENT_PID,
    FIELD_PARENT_ID,
    FIELD_AGENT_ID
};
// Covers indexes 0 to 5, "vesk_id" to "state"; a new required key has to stand before
// "parent_pid", with this count raised.
constexpr std::size_t REQUIRED_KEYS = 6;

constexpr std::string_view PID_MISMATCH =
    "data did not match any variant of untagged enum PidValue";

// Writes the key and its colon; the caller appends the value straight after. `out` must already
// hold the opening "{": at size 1 no member has been written, so no comma is due, and from the
// second member on the size is larger.
void append_member(std::string& out, std::string_view key) {
    if (out.size() > 1) out.push_back(',');
    json_strict::append_string(out, key);
    out.push_back(':');
}

std::string invalid_type(std::string_view key, const json_strict::Value& value,
                         std::string_view expected) {
    std::string message = "invalid type for key \"";
    message.append(key).append("\": ").append(value.describe()).append(", expected ");
    message.append(expected);
    return message;
}

// The rejected text goes through append_string, so it appears as a JSON string, and the choices
// after it follow STATES.
std::string unknown_state(std::string_view text) {
    std::string message = "unknown state ";
    json_strict::append_string(message, text);
    message.append(" for key \"state\", expected one of");
    for (std::size_t i = 0; i < STATES.size(); ++i) {
        message.append(i == 0 ? " " : ", ");
        json_strict::append_string(message, json_text(STATES[i]));
    }
    return message;
}

// Stores one member value into `record`; the rejection message otherwise.
std::optional<std::string> store(InfoJson& record, std::size_t index,
                                 const json_strict::Value& value) {
    using Kind = json_strict::Value::Kind;
    const std::string_view key = KEYS[index];
    switch (index) {
        case FIELD_VESK_ID:
        case FIELD_STARTED:
        case FIELD_MODE:
        case FIELD_SESSION_ID: {
            if (value.kind != Kind::String) return invalid_type(key, value, "a string");
            std::string& field = index == FIELD_VESK_ID   ? record.vesk_id
                                 : index == FIELD_STARTED ? record.started
                                 : index == FIELD_MODE    ? record.mode
                                                          : record.session_id;
            field = value.text;
            return std::nullopt;
        }
        case FIELD_PID:
            // A number in range is tried first, then text. The string "42" stays text and is
            // written back in quotes; true, null or 4294967296 fits neither form and gets the
            // mismatch message.
            if (const auto number = value.as_unsigned(MAX_U32)) {
                record.pid = static_cast<std::uint32_t>(*number);
            } else if (value.kind == Kind::String) {
                record.pid = value.text;
            } else {
                return std::string(PID_MISMATCH);
            }
            return std::nullopt;
        case FIELD_STATE: {
            if (value.kind != Kind::String) return invalid_type(key, value, "a string");
            const auto state = parse_perch_state(value.text);
            if (!state) return unknown_state(value.text);
            record.state = *state;
            return std::nullopt;
        }
        case FIELD_PARENT_PID:
            // Null empties the field, and to_json leaves an empty field out, so an explicit null
            // is not kept through a read and a write.
            if (value.kind == Kind::Null) {
                record.parent_pid.reset();
            } else if (const auto number = value.as_unsigned(MAX_U32)) {
                record.parent_pid = static_cast<std::uint32_t>(*number);
            } else {
                return invalid_type(key, value, "null or an integer from 0 to 4294967295");
            }
            return std::nullopt;
        case FIELD_PARENT_ID:
        case FIELD_AGENT_ID: {
            auto& field = index == FIELD_PARENT_ID ? record.parent_id : record.agent_id;
            if (value.kind == Kind::Null) {
                field.reset();
            } else if (value.kind == Kind::String) {
                field = value.text;
            } else {
                return invalid_type(key, value, "null or a string");
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string_view json_text(PerchState state) {
    switch (state) {
        case PerchState::Listener:
            return "listener";
        case PerchState::Capsule:
            return "capsule";
        case PerchState::Live:
            return "live";
        case PerchState::Psyche:
            return "psyche";
        case PerchState::Spine:
            return "spine";
        case PerchState::Touch:
            return "touch";
        case PerchState::Working:
            return "working";
    }
    return "listener";
}

std::string_view state_name(PerchState state) {
    switch (state) {
        case PerchState::Listener:
            return "Listener";
        case PerchState::Capsule:
            return "Capsule";
        case PerchState::Live:
            return "Live";
        case PerchState::Psyche:
            return "Psyche";
        case PerchState::Spine:
            return "Spine";
        case PerchState::Touch:
            return "Touch";
        case PerchState::Working:
            return "Working";
    }
    return "Listener";
}

// Compares whole words through json_text, case included: "live" gives Live, while "Live" gives
// nothing.
std::optional<PerchState> parse_perch_state(std::string_view text) {
    for (const PerchState state : STATES) {
        if (json_text(state) == text) return state;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, PerchState state) {
    return out << state_name(state);
}

InfoJson InfoJson::make(std::string_view vesk_id, std::string_view mode, std::uint32_t pid,
                        std::string_view session_id, PerchState state,
                        std::optional<std::uint32_t> parent_pid) {
    InfoJson record;
    record.vesk_id = std::string(vesk_id);
    record.started = started_stamp();
    record.mode = std::string(mode);
    // Selects the number alternative of the variant, so to_json writes this pid without quotes.
    record.pid = pid;
    record.session_id = std::string(session_id);
    record.state = state;
    record.parent_pid = parent_pid;
    return record;
}

std::string started_stamp(const platform::LocalDateTime& local) {
    const char* label = local.utc_offset_seconds == -28800   ? "PST"
                        : local.utc_offset_seconds == -25200 ? "PDT"
                                                             : "PT";
    // Six 32-bit int fields take at most 11 characters each, the separators 6 and the label 3.
    // That makes 75, which with the ending NUL fits in 80, so the text is never cut and `length`
    // stays inside the buffer.
    char buffer[80];
    const int length =
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d %s", local.year,
                      local.month, local.day, local.hour, local.minute, local.second, label);
    if (length <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string started_stamp() {
    return started_stamp(platform::local_now());
}

std::string to_json(const InfoJson& record) {
    std::string out = "{";
    append_member(out, "vesk_id");
    json_strict::append_string(out, record.vesk_id);
    append_member(out, "started");
    json_strict::append_string(out, record.started);
    append_member(out, "mode");
    json_strict::append_string(out, record.mode);
    append_member(out, "pid");
    if (const auto* number = std::get_if<std::uint32_t>(&record.pid)) {
        append_decimal(out, *number);
    } else {
        json_strict::append_string(out, std::get<std::string>(record.pid));
    }
    append_member(out, "session_id");
    json_strict::append_string(out, record.session_id);
    append_member(out, "state");
    json_strict::append_string(out, json_text(record.state));
    // An absent optional field writes no key at all rather than null; from_json accepts that
    // because these keys lie past REQUIRED_KEYS.
    if (record.parent_pid) {
        append_member(out, "parent_pid");
        append_decimal(out, *record.parent_pid);
    }
    if (record.parent_id) {
        append_member(out, "parent_id");
        json_strict::append_string(out, *record.parent_id);
    }
    if (record.agent_id) {
        append_member(out, "agent_id");
        json_strict::append_string(out, *record.agent_id);
    }
    out.push_back('}');
    return out;
}

std::expected<InfoJson, std::string> from_json(std::string_view text) {
    InfoJson record;
    // The callback fills `record` in place while the text is being read; on failure the partly
    // filled record is dropped and only the message is returned.
    const auto seen = json_strict::read_record(
        text, KEYS, [&record](std::size_t index, const json_strict::Value& value) {
            return store(record, index, value);
        });
    if (!seen) return std::unexpected(seen.error());
    // Runs only once the whole text has been read, so a bad value is reported ahead of a missing
    // key. The first gap in KEYS order ends the check: for "{}" the message names "vesk_id".
    for (std::size_t i = 0; i < REQUIRED_KEYS; ++i) {
        if (!(*seen)[i]) {
            std::string message = "missing key \"";
            message.append(KEYS[i]).append("\"");
            return std::unexpected(message);
        }
    }
    return record;
}

}  // namespace vesk
