// Reference readers of the perch record and the handoff state, built on an
// independent JSON parser (nlohmann) and the reading rules alone, to compare
// the library's readers with, in both directions: what each accepts, what it
// refuses and what it decodes. Shared by the unit tests and the fuzz targets.
// Header only.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper_state.hpp"
#include "perch/record.hpp"

namespace vesk::reference {

// A text as the reference parser reads it: the value and the decoded keys of
// its top-level object in order, duplicates kept (the value keeps only one).
struct Parsed {
    nlohmann::json value;
    std::vector<std::string> keys;
};

// Nothing when the parser cannot read the text. A leading byte-order mark,
// which the parser would skip, counts as unreadable: both readers refuse it.
// So does a NUL byte, which the parser takes for the end of its input (it
// would accept `{}` followed by NULs); a raw NUL is never valid JSON.
inline std::optional<Parsed> parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Parsed parsed;
    const auto collect_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                  nlohmann::json& value) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            parsed.keys.push_back(value.get<std::string>());
        }
        return true;
    };
    parsed.value = nlohmann::json::parse(text.begin(), text.end(), collect_keys, false);
    if (parsed.value.is_discarded()) return std::nullopt;
    return parsed;
}

// An integer of the JSON text (not a fraction or an exponent) within [low, high].
inline std::optional<std::int64_t> integer_in(const nlohmann::json& value, std::int64_t low,
                                              std::int64_t high) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < low || number > high) return std::nullopt;
        return number;
    }
    return std::nullopt;
}

// The members of a top-level object by name, or nothing when a name occurs
// twice; for an array of exactly `names.size()` elements, the elements under
// those names. Nothing for any other value.
inline std::optional<std::vector<std::optional<nlohmann::json>>> fields(
    const Parsed& parsed, const std::vector<std::string_view>& names) {
    std::vector<std::optional<nlohmann::json>> found(names.size());
    if (parsed.value.is_array()) {
        if (parsed.value.size() != names.size()) return std::nullopt;
        for (std::size_t i = 0; i < names.size(); ++i) found[i] = parsed.value[i];
        return found;
    }
    if (!parsed.value.is_object()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::size_t seen = 0;
        for (const auto& key : parsed.keys) seen += key == names[i] ? 1 : 0;
        if (seen > 1) return std::nullopt;
        if (seen == 1) found[i] = parsed.value.at(std::string(names[i]));
    }
    return found;
}

// What the perch-record reader must give for a text the parser read: the
// record, or nothing for a text it must refuse.
inline std::optional<InfoJson> perch_record(const Parsed& parsed) {
    const auto found = fields(parsed, {"vesk_id", "started", "mode", "pid", "session_id", "state",
                                       "parent_pid", "parent_id", "agent_id"});
    if (!found) return std::nullopt;
    const auto& f = *found;
    InfoJson record;
    const auto text = [](const std::optional<nlohmann::json>& value, std::string& into) {
        if (!value || !value->is_string()) return false;
        into = value->get<std::string>();
        return true;
    };
    if (!text(f[0], record.vesk_id) || !text(f[1], record.started) || !text(f[2], record.mode) ||
        !text(f[4], record.session_id)) {
        return std::nullopt;
    }
    constexpr std::int64_t MAX_U32 = std::numeric_limits<std::uint32_t>::max();
    if (!f[3]) return std::nullopt;
    if (const auto number = integer_in(*f[3], 0, MAX_U32)) {
        record.pid = static_cast<std::uint32_t>(*number);
    } else if (f[3]->is_string()) {
        record.pid = f[3]->get<std::string>();
    } else {
        return std::nullopt;
    }
    if (!f[5] || !f[5]->is_string()) return std::nullopt;
    const auto state = parse_perch_state(f[5]->get<std::string>());
    if (!state) return std::nullopt;
    record.state = *state;
    if (f[6] && !f[6]->is_null()) {
        const auto number = integer_in(*f[6], 0, MAX_U32);
        if (!number) return std::nullopt;
        record.parent_pid = static_cast<std::uint32_t>(*number);
    }
    for (const auto& [index, into] :
         {std::pair{7, &record.parent_id}, std::pair{8, &record.agent_id}}) {
        const auto& value = f[static_cast<std::size_t>(index)];
        if (!value || value->is_null()) continue;
        if (!value->is_string()) return std::nullopt;
        *into = value->get<std::string>();
    }
    return record;
}

// What the handoff-state reader must give for a text the parser read.
inline std::optional<WrapperHandoffState> handoff_state(const Parsed& parsed) {
    const auto found = fields(parsed, {"session_uuid", "gen", "last_fresh_launch_epoch"});
    if (!found) return std::nullopt;
    const auto& f = *found;
    if (!f[0] || !f[0]->is_string() || !f[1] || !f[2]) return std::nullopt;
    const auto gen = integer_in(*f[1], 0, std::numeric_limits<std::uint32_t>::max());
    const auto epoch = integer_in(*f[2], std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max());
    if (!gen || !epoch) return std::nullopt;
    return WrapperHandoffState{f[0]->get<std::string>(), static_cast<std::uint32_t>(*gen), *epoch};
}

}  // namespace vesk::reference
