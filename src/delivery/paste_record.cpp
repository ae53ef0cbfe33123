#include "delivery/paste_record.hpp"

#include <nlohmann/json.hpp>

#include "platform/atomic_file.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

std::string failure(std::string_view verb, const std::filesystem::path& path,
                    const std::error_code& error) {
    return std::string(verb) + " " + platform::path_display(path) + ": " + error.message();
}

// The record in `bytes`; nothing when they are not one.
std::optional<PasteRecord> parse_record(const std::string& bytes) {
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto pane = json.find("pane");
    const auto ids = json.find("ids");
    const auto text = json.find("text");
    if (pane == json.end() || !pane->is_string() || ids == json.end() || !ids->is_array() ||
        text == json.end() || !text->is_string()) {
        return std::nullopt;
    }
    PasteRecord record{pane->get<std::string>(), {}, text->get<std::string>()};
    for (const auto& id : *ids) {
        if (!id.is_number_integer()) return std::nullopt;
        record.ids.push_back(id.get<std::int64_t>());
    }
    return record;
}

}  // namespace

std::filesystem::path paste_record_path(const std::filesystem::path& perch_dir) {
    return perch_dir / LISTENER_PASTE_FILE;
}

std::expected<std::optional<PasteRecord>, std::string> read_paste_record(
    const std::filesystem::path& path) {
    const auto bytes = platform::read_text_file(path);
    if (bytes) return parse_record(*bytes);
    if (bytes.error() == std::errc::no_such_file_or_directory ||
        bytes.error() == std::errc::illegal_byte_sequence) {
        return std::nullopt;
    }
    return std::unexpected(failure("cannot read", path, bytes.error()));
}

std::expected<void, std::string> write_paste_record(const std::filesystem::path& path,
                                                    const PasteRecord& record) {
    const auto json =
        nlohmann::json{{"pane", record.pane}, {"ids", record.ids}, {"text", record.text}};
    if (auto written = replace_file(path, json.dump()); !written) {
        return std::unexpected(failure("cannot write", path, written.error()));
    }
    return {};
}

std::expected<void, std::string> remove_paste_record(const std::filesystem::path& path) {
    if (auto removed = platform::remove_file(path);
        !removed && removed.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(failure("cannot remove", path, removed.error()));
    }
    return {};
}

}  // namespace vesk
