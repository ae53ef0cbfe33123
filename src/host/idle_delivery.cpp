#include "host/idle_delivery.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/decimal.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "host/hook_idle.hpp"
#include "host/host_files.hpp"
#include "host/host_settings.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/perch_list.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"
#include "spool/frame.hpp"
#include "spool/hand_out.hpp"
#include "spool/summary.hpp"

namespace vesk {
namespace {

using nlohmann::ordered_json;

// The decision's text without its line feed.
std::string decision_line(std::string reason) {
    ordered_json decision = ordered_json::object();
    decision["decision"] = "block";
    decision["reason"] = std::move(reason);
    return decision.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The length of `text` inside a JSON string, as block_decision writes it.
std::size_t escaped_length(std::string_view text) {
    const ordered_json value = std::string(text);
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace).size() - 2;
}

// The count of consecutive blocks kept for `session` in `file`; 0 when the
// file is missing, unreadable or counts for another session.
std::size_t read_stop_blocks(const std::filesystem::path& file, std::string_view session) {
    const auto text = platform::read_text_file(file);
    if (!text) return 0;
    constexpr std::string_view KEYS[] = {"session_id", "blocks"};
    bool same_session = false;
    std::size_t blocks = 0;
    const auto seen = json_strict::read_record(
        *text, KEYS,
        [&](std::size_t index, const json_strict::Value& value) -> std::optional<std::string> {
            if (index == 0) {
                if (value.kind != json_strict::Value::Kind::String) return "session_id";
                same_session = value.text == session;
                return std::nullopt;
            }
            const auto count = value.as_unsigned(std::numeric_limits<std::size_t>::max());
            if (!count) return "blocks";
            blocks = static_cast<std::size_t>(*count);
            return std::nullopt;
        });
    if (!seen || !(*seen)[0] || !(*seen)[1] || !same_session) return 0;
    return blocks;
}

std::expected<void, std::string> write_stop_blocks(const std::filesystem::path& file,
                                                   std::string_view session, std::size_t blocks) {
    ordered_json document = ordered_json::object();
    document["session_id"] = std::string(session);
    document["blocks"] = blocks;
    const auto text = document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    if (auto written = platform::write_file_no_follow(file, text); !written) {
        return std::unexpected("cannot write " + platform::path_display(file) + ": " +
                               written.error().message());
    }
    return {};
}

// The decision for `messages`, which fit in one (messages_that_fit) or are
// one message too long for any: that one is first written whole to its
// held-message file in `dir`, and the decision shows its start. Fails with a
// line when the file cannot be written.
std::expected<std::string, std::string> decision_for(const std::vector<SpooledMessage>& messages,
                                                     const std::filesystem::path& dir) {
    if (messages_that_fit(messages) == messages.size()) return block_decision(messages);
    // One message, too long for any decision: the host's own way with long
    // output, a start and the file holding it whole.
    const auto& message = messages.front();
    const auto file = write_held_message(dir, message);
    if (!file) return std::unexpected(file.error());
    return long_message_decision(message, *file);
}

// The id a held-message file name carries, or nothing for any other name.
std::optional<std::int64_t> held_id(std::string_view name) {
    if (!name.starts_with(HELD_MESSAGE_PREFIX) || !name.ends_with(HELD_MESSAGE_EXTENSION)) {
        return std::nullopt;
    }
    name.remove_prefix(HELD_MESSAGE_PREFIX.size());
    name.remove_suffix(HELD_MESSAGE_EXTENSION.size());
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (error != std::errc() || end != name.data() + name.size() || name.empty()) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

std::size_t stop_block_cap() {
    const auto text = platform::env_var(STOP_BLOCK_CAP_VARIABLE);
    if (!text) return DEFAULT_STOP_BLOCK_CAP;
    std::size_t cap = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), cap);
    if (error != std::errc() || end != text->data() + text->size() || cap == 0) {
        return DEFAULT_STOP_BLOCK_CAP;
    }
    return cap;
}

std::vector<PerchId> perches_by_session(std::string_view session_id) {
    std::vector<PerchId> found;
    if (session_id.empty()) return found;
    const auto base = veskery_dir();
    auto ids = list_perches(base);
    if (!ids) return found;
    for (PerchId& id : *ids) {
        const auto info = platform::read_text_file(base / platform::path_from_utf8(id.view()) /
                                                   PERCH_RECORD_FILE);
        if (!info) continue;
        const auto record = from_json(*info);
        if (record && record->session_id == session_id) found.push_back(std::move(id));
    }
    return found;
}

std::expected<IdlePerch, std::string> idle_perch(const std::optional<PerchId>& given,
                                                 const HookInput& input) {
    if (given) return IdlePerch{given, {}};
    if (!input.session_id) {
        return std::unexpected("hook input has no session_id to find the perch by");
    }
    const auto found = perches_by_session(*input.session_id);
    if (found.size() == 1) return IdlePerch{found.front(), {}};
    const std::string fix = "set " + std::string(VESK_PERCH_VARIABLE) +
                            " for the agent, or run `vesk register ID --session " +
                            *input.session_id + "` for its perch";
    if (found.empty()) {
        return IdlePerch{std::nullopt, "no perch holds session \"" + *input.session_id +
                                           "\", so no mail is handed to this agent: " + fix};
    }
    std::string list;
    for (const auto& id : found) list += (list.empty() ? "" : ", ") + id.str();
    return IdlePerch{std::nullopt, "several perches hold session \"" + *input.session_id + "\" (" +
                                       list + "), so no mail is handed to this agent: " + fix};
}

std::string block_decision(const std::vector<SpooledMessage>& messages) {
    std::string reason;
    for (const auto& message : messages) {
        if (!reason.empty()) reason.push_back('\n');
        reason += frame_message(message.from_id, message.body);
    }
    return decision_line(std::move(reason)) + '\n';
}

std::size_t messages_that_fit(const std::vector<SpooledMessage>& messages) {
    std::size_t length = decision_line("").size();
    std::size_t count = 0;
    for (const auto& message : messages) {
        // A separating line feed is written as two characters, \n.
        length +=
            (count > 0 ? 2 : 0) + escaped_length(frame_message(message.from_id, message.body));
        if (length >= HOST_OUTPUT_CAP) break;
        ++count;
    }
    return count;
}

std::string long_message_decision(const SpooledMessage& message,
                                  const std::filesystem::path& file) {
    const std::string note = "\n\n[The message goes on: all " + decimal_text(message.body.size()) +
                             " bytes of it are in " + platform::path_display(file) + "]";
    std::size_t preview = LONG_MESSAGE_PREVIEW_BYTES;
    for (;;) {
        std::string line = decision_line(
            frame_message(message.from_id, utf8_prefix(message.body, preview)) + note);
        if (line.size() < HOST_OUTPUT_CAP || preview == 0) return line + '\n';
        preview /= 2;
    }
}

std::filesystem::path held_message_file(const std::filesystem::path& perch_dir, std::int64_t id) {
    std::string name(HELD_MESSAGE_PREFIX);
    name += decimal_text(id);
    name += HELD_MESSAGE_EXTENSION;
    return perch_dir / name;
}

std::expected<std::filesystem::path, std::string> write_held_message(
    const std::filesystem::path& perch_dir, const SpooledMessage& message) {
    auto file = held_message_file(perch_dir, message.id);
    if (auto held = platform::write_new_file(file, frame_message(message.from_id, message.body));
        !held) {
        return std::unexpected("cannot write " + platform::path_display(file) + ": " +
                               held.error().message());
    }
    return file;
}

std::expected<std::size_t, std::string> remove_pruned_held_messages(
    const PerchId& perch_id, const std::filesystem::path& base) {
    const auto dir = base / perch_id.str();
    const auto names = platform::list_directory(dir);
    if (!names) return 0;  // no perch directory: nothing held
    std::vector<std::int64_t> held;
    for (const auto& name : *names) {
        const auto text = platform::path_to_utf8(name);
        if (auto id = text ? held_id(*text) : std::nullopt) held.push_back(*id);
    }
    if (held.empty()) return 0;
    const auto stored = stored_message_ids(perch_id, held, base);
    if (!stored) {
        return std::unexpected("cannot read the spool of " + perch_id.str() + ": " +
                               stored.error().describe());
    }
    std::size_t removed = 0;
    for (const auto id : held) {
        if (std::ranges::find(*stored, id) != stored->end()) continue;
        if (platform::remove_file(held_message_file(dir, id))) ++removed;
    }
    return removed;
}

std::expected<IdleDelivery, std::string> hand_out_decision(
    const PerchId& perch, const HookOutput& output,
    const std::function<std::expected<void, std::string>()>& before_output) {
    const auto base = veskery_dir();
    // A look first, so that the hand-out takes only what fits.
    const auto waiting = pending_messages(perch, base);
    if (!waiting) return std::unexpected(waiting.error().describe());
    if (waiting->empty()) return IdleDelivery{};
    const HandOutOptions options{DrainScope::All, DEFAULT_LEASE_DURATION,
                                 std::max<std::size_t>(messages_that_fit(*waiting), 1)};
    const auto dir = base / perch.str();
    const auto done = hand_out_and_write(
        perch, options, base,
        [&](const std::vector<SpooledMessage>& messages) -> std::expected<void, std::string> {
            const auto text = decision_for(messages, dir);
            if (!text) return std::unexpected(text.error());
            if (auto ready = before_output(); !ready) return ready;
            return output(*text);
        },
        // A first message too long alone goes by itself (decision_for).
        [](const std::vector<SpooledMessage>& messages) { return messages_that_fit(messages); });
    if (!done) return std::unexpected(done.error().message);
    IdleDelivery delivered{done->count, false, std::nullopt};
    if (!done->not_released.empty()) delivered.warning = done->not_released;
    return delivered;
}

std::expected<IdleDelivery, std::string> deliver_on_idle(const PerchId& perch, const IdleTurn& turn,
                                                         const HookOutput& output) {
    write_more_done_sentinel(perch);
    // A perch id is one plain path component, so perch_dir cannot refuse it.
    const auto counter = perch_dir(perch) / STOP_BLOCKS_FILE;
    const std::size_t stored = read_stop_blocks(counter, turn.session_id);
    // Blocks of ours so far in this turn; a turn that did not go on because
    // of a Stop hook starts the count again.
    const std::size_t blocks = turn.stop_hook_active ? stored : 0;
    // Starts the count again; a failure only costs a block held back later.
    const auto reset = [&] {
        if (stored != 0) (void)write_stop_blocks(counter, turn.session_id, 0);
    };
    if (blocks >= turn.block_cap) {
        // The host would discard this block: the messages wait for the next turn.
        reset();
        return IdleDelivery{0, true, std::nullopt};
    }
    auto delivered = hand_out_decision(perch, output, [&]() -> std::expected<void, std::string> {
        // Counted before the block is written: a count that cannot be kept
        // could let a later block past the host's cap, where it would be lost.
        return write_stop_blocks(counter, turn.session_id, blocks + 1);
    });
    if (delivered && delivered->delivered == 0) reset();
    return delivered;
}

}  // namespace vesk
