#include "host/idle_delivery.hpp"

#include <nlohmann/json.hpp>

#include "base/decimal.hpp"
#include "delivery/psmux.hpp"
#include "host/hook_idle.hpp"
#include "host/host_settings.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/id_validate.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"
#include "spool/lease.hpp"

namespace vesk {
namespace {

// How often a release that fails (the spool busy for longer than its
// timeout) is tried before the hook gives up on it.
constexpr int RELEASE_ATTEMPTS = 3;

}  // namespace

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
    if (session_id.empty()) return std::nullopt;
    const auto base = veskery_dir();
    const auto names = platform::list_directory(base);
    if (!names) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& name : *names) {
        const auto id = platform::path_to_utf8(name);
        if (!id || !validate_id(*id)) continue;
        const auto text = platform::read_text_file(base / name / PERCH_RECORD_FILE);
        if (!text) continue;
        const auto record = from_json(*text);
        if (!record || record->session_id != session_id) continue;
        if (found) return std::nullopt;  // several: none is the one
        found = *id;
    }
    return found;
}

std::expected<std::optional<std::string>, std::string> idle_perch(
    const std::optional<std::string>& given, const HookInput& input) {
    std::optional<std::string> perch = given;
    if (!perch) {
        if (auto named = platform::env_var(VESK_PERCH_VARIABLE); named && !named->empty()) {
            perch = std::move(*named);
        }
    }
    if (!perch) {
        if (!input.session_id) {
            return std::unexpected("hook input has no session_id to find the perch by");
        }
        return find_perch_by_session(*input.session_id);
    }
    if (!validate_id(*perch)) return std::unexpected("invalid perch id \"" + *perch + "\"");
    return perch;
}

std::string block_decision(const std::vector<SpooledMessage>& messages) {
    std::string reason;
    for (const auto& message : messages) {
        if (!reason.empty()) reason.push_back('\n');
        reason += frame_message(message.from_id, message.body);
    }
    nlohmann::ordered_json decision = nlohmann::ordered_json::object();
    decision["decision"] = "block";
    decision["reason"] = std::move(reason);
    return decision.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

std::expected<IdleDelivery, std::string> deliver_on_idle(std::string_view perch,
                                                         const HookOutput& output) {
    write_more_done_sentinel(perch);
    auto lease = hand_out(perch, HandOutOptions{.scope = DrainScope::All}, veskery_dir());
    if (!lease) return std::unexpected(lease.error().describe());
    if (lease->empty()) return IdleDelivery{};
    const std::size_t count = lease->messages().size();
    if (auto written = output(block_decision(lease->messages())); !written) {
        std::string line = written.error();
        if (auto back = lease->put_back(); !back) {
            line += "; " + decimal_text(count) +
                    " messages stay taken until their lease ends: " + back.error().describe();
        }
        return std::unexpected(std::move(line));
    }
    IdleDelivery delivered{count, std::nullopt};
    for (int attempt = 1;; ++attempt) {
        auto released = lease->release();
        if (released) break;
        if (attempt == RELEASE_ATTEMPTS) {
            delivered.warning = "delivered " + decimal_text(count) +
                                " messages but could not release their lease, so they will be "
                                "handed out again: " +
                                released.error().describe();
            break;
        }
    }
    return delivered;
}

}  // namespace vesk
