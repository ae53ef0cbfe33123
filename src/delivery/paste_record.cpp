#include "delivery/paste_record.hpp"

#include <array>
#include <string_view>

#include "base/decimal.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "delivery/listener_files.hpp"
#include "platform/atomic_file.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

constexpr std::array<std::string_view, 3> KEYS{"pane", "ids", "text"};

std::string failure(std::string_view verb, const std::filesystem::path& path,
                    std::string_view why) {
    return std::string(verb) + " " + platform::path_display(path) + ": " + std::string(why);
}

// Whether the JSON value in `bytes` is an object: the strict reader also takes
// an array of the fields in order, which no paste record ever was.
bool starts_object(std::string_view bytes) {
    const auto first = bytes.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && bytes[first] == '{';
}

// The record in `bytes`; nothing when they are not one.
std::optional<PasteRecord> parse_record(std::string_view bytes) {
    if (!starts_object(bytes)) return std::nullopt;
    using Kind = json_strict::Value::Kind;
    PasteRecord record;
    const auto seen = json_strict::read_record(
        bytes, KEYS,
        [&record](std::size_t index,
                  const json_strict::Value& value) -> std::optional<std::string> {
            if (index == 1) {
                if (value.kind != Kind::Array || value.nested) return "ids";
                for (const auto& element : value.elements) {
                    const auto id = element.as_signed();
                    if (!id) return "ids";
                    record.ids.push_back(*id);
                }
                return std::nullopt;
            }
            if (value.kind != Kind::String) return std::string(KEYS[index]);
            (index == 0 ? record.pane : record.text) = value.text;
            return std::nullopt;
        });
    if (!seen || !(*seen)[0] || !(*seen)[1] || !(*seen)[2]) return std::nullopt;
    return record;
}

// `record` as one JSON object, its keys in the order the record has always
// been written in, so the bytes stay those of earlier versions.
std::string record_text(const PasteRecord& record) {
    std::string out = "{\"ids\":[";
    for (std::size_t i = 0; i < record.ids.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_decimal(out, record.ids[i]);
    }
    out.append("],\"pane\":");
    json_strict::append_string(out, record.pane);
    out.append(",\"text\":");
    json_strict::append_string(out, record.text);
    out.push_back('}');
    return out;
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
    return std::unexpected(failure("cannot read", path, bytes.error().message()));
}

std::expected<void, std::string> write_paste_record(const std::filesystem::path& path,
                                                    const PasteRecord& record) {
    // Text that is not UTF-8 could only be written altered, and an altered
    // record would not know its paste again.
    if (!is_valid_utf8(record.pane) || !is_valid_utf8(record.text)) {
        return std::unexpected(failure("cannot write", path, "the pane or text is not UTF-8"));
    }
    if (auto written = replace_file(path, record_text(record)); !written) {
        return std::unexpected(failure("cannot write", path, written.error().message()));
    }
    return {};
}

std::expected<void, std::string> remove_paste_record(const std::filesystem::path& path) {
    if (auto removed = platform::remove_file(path);
        !removed && removed.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(failure("cannot remove", path, removed.error().message()));
    }
    return {};
}

}  // namespace vesk
