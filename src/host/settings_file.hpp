// Read-compute-write of a JSON settings document that other programs (the
// agent host, other hooks) may rewrite at any moment: the document is never
// torn or half merged, and a change another writer makes between our read and
// our write is not lost.
//
// The new document reaches the path through a temporary sibling (named after
// the process id, so that two of our writers never share one) and an atomic
// exchange with the file in place, which hands back exactly the document that
// was replaced. When that is not the one the change was computed from,
// another writer came in between: the change is computed again on that
// writer's document and exchanged in once more, until the document replaced
// is the one expected. Where the system has no atomic exchange (Windows, some
// network file systems) the file is read again just before a plain rename
// instead; a write that lands between that read and the rename is lost
// there. Links at the path are followed: the file they name is replaced.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/settings_change.hpp"

namespace vesk {

// How often an update starts over on a document that keeps changing before
// it gives up.
inline constexpr std::size_t SETTINGS_UPDATE_ATTEMPTS = 32;

// Computes the document to store from the current one (an empty object when
// the file is missing), or nothing when it needs no change. Called once per
// attempt; must not fail.
using SettingsTransform =
    std::function<std::optional<nlohmann::ordered_json>(const nlohmann::ordered_json& current)>;

// The document as it is written: two-space indentation, and a final line feed
// when `final_newline`.
[[nodiscard]] std::string settings_text(const nlohmann::ordered_json& document, bool final_newline);

// Applies `transform` to the settings document at `path` and stores the
// result. A missing file (its directory too) is created private, holding the
// transform of an empty object; an existing one keeps its mode and whether it
// ends in a line feed. Nothing needed: the file is not touched (same bytes,
// same modification time). Fails with a one-line message naming the file,
// leaving it exactly as it was, when it is a symbolic link to nothing, cannot be read, is not JSON,
// is not an object, nests deeper than MAX_SETTINGS_DEPTH, cannot be written, or kept changing over
// SETTINGS_UPDATE_ATTEMPTS attempts. A document that another writer puts in place while ours is
// being stored and that turns out not to be a JSON object is put back as that writer left it, and
// reported.
[[nodiscard]] std::expected<SettingsChange, std::string> update_settings_file(
    const std::filesystem::path& path, const SettingsTransform& transform);

}  // namespace vesk
