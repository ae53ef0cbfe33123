#include "live/live_start.hpp"

#include <nlohmann/json.hpp>

#include "live/live_files.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace vesk {

std::string live_start_text(const LiveStart& start) {
    nlohmann::ordered_json document;
    document["dir"] = platform::path_to_utf8(start.dir).value_or(start.dir.generic_string());
    document["agent"] = start.agent;
    document["agent_args"] = start.agent_args;
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

std::expected<LiveStart, std::string> parse_live_start(std::string_view text) {
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected("not a JSON object");
    const auto string_member = [&document](const char* key) -> const nlohmann::json* {
        const auto found = document.find(key);
        return found != document.end() && found->is_string() ? &*found : nullptr;
    };
    const auto* dir = string_member("dir");
    const auto* agent = string_member("agent");
    if (dir == nullptr) return std::unexpected("no \"dir\" string");
    if (agent == nullptr) return std::unexpected("no \"agent\" string");
    const auto args = document.find("agent_args");
    if (args == document.end() || !args->is_array()) {
        return std::unexpected("no \"agent_args\" array");
    }
    LiveStart start;
    start.dir = platform::path_from_utf8(dir->get<std::string>());
    if (!start.dir.is_absolute()) return std::unexpected("\"dir\" is not an absolute path");
    start.agent = agent->get<std::string>();
    for (const auto& arg : *args) {
        if (!arg.is_string()) return std::unexpected("an agent argument that is no string");
        start.agent_args.push_back(arg.get<std::string>());
    }
    return start;
}

std::expected<std::optional<LiveStart>, std::string> read_live_start(
    const std::filesystem::path& perch_dir) {
    const auto path = perch_dir / LIVE_START_FILE;
    const auto text = platform::read_text_file(path);
    if (!text) {
        if (platform::is_not_found(text.error())) return std::optional<LiveStart>();
        return std::unexpected("cannot read " + platform::path_display(path) + ": " +
                               text.error().message());
    }
    auto start = parse_live_start(*text);
    if (!start)
        return std::unexpected("malformed " + platform::path_display(path) + ": " + start.error());
    return std::optional<LiveStart>(std::move(*start));
}

std::expected<void, std::string> write_live_start(const std::filesystem::path& perch_dir,
                                                  const LiveStart& start) {
    const auto path = perch_dir / LIVE_START_FILE;
    if (auto written = replace_file(path, live_start_text(start)); !written) {
        return std::unexpected("cannot write " + platform::path_display(path) + ": " +
                               written.error().message());
    }
    return {};
}

LiveStart next_live_start(const std::optional<LiveStart>& kept, const std::filesystem::path& cwd,
                          const std::string& agent, const std::vector<std::string>& args) {
    return LiveStart{kept ? kept->dir : cwd, agent, args};
}

}  // namespace vesk
