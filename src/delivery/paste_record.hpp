// The paste record: what a listener is about to paste into its pane, kept in
// the perch's LISTENER_PASTE_FILE from before the paste until the paste was
// submitted, so that a listener that follows one killed in between knows the
// text in the draft as its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct PasteRecord {
    std::string pane;               // the pane's name as the listener was given it
    std::vector<std::int64_t> ids;  // the messages in the paste
    std::string text;               // the text pasted

    bool operator==(const PasteRecord&) const = default;
};

// The record's place in the perch directory `perch_dir`.
[[nodiscard]] std::filesystem::path paste_record_path(const std::filesystem::path& perch_dir);

// The record at `path`: nothing when there is none, or when its bytes are not
// a record (not UTF-8; not one JSON object holding "pane" and "text" as
// strings and "ids" as an array of 64-bit integers, each key once). Fails
// with the line to report ("cannot read P: why") when it cannot be read.
[[nodiscard]] std::expected<std::optional<PasteRecord>, std::string> read_paste_record(
    const std::filesystem::path& path);

// Replaces the record at `path` with `record`, atomically (replace_file), as
// {"ids":[..],"pane":"..","text":".."}. Fails with the line to report
// ("cannot write P: why"), and writes nothing, when the pane or text is not
// UTF-8.
[[nodiscard]] std::expected<void, std::string> write_paste_record(const std::filesystem::path& path,
                                                                  const PasteRecord& record);

// Removes the record at `path`; one that is already gone is no failure.
// Fails with the line to report ("cannot remove P: why").
[[nodiscard]] std::expected<void, std::string> remove_paste_record(
    const std::filesystem::path& path);

}  // namespace vesk
