// The handoff state a live wrapper passes to its successor in
// "wrapper-state.json": written whole through a temporary sibling and a
// rename, and consumed once by the successor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/atomic_file.hpp"

namespace vesk {

struct WrapperHandoffState {
    std::string session_uuid;
    std::uint32_t gen = 0;
    std::int64_t last_fresh_launch_epoch = 0;  // Unix time, whole seconds

    bool operator==(const WrapperHandoffState&) const = default;
};

// Replaces the file at `path` with `state` through replace_file (the temporary
// sibling temporary_path(path), created afresh and never through a link, then a
// rename); fails with the error of the write or the rename (the temporary file
// may remain), or with std::errc::illegal_byte_sequence, writing nothing, when
// `session_uuid` is not valid UTF-8.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                                const WrapperHandoffState& state);

// The state in the file at `path`, consumed: the file is deleted after reading,
// also when it is malformed (then nothing is returned); a failed delete is
// ignored. Nothing, with the file left in place, when it cannot be read or is
// not valid UTF-8.
[[nodiscard]] std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);

}  // namespace vesk
