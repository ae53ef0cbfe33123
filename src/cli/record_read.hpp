// Whether a perch has a usable record, read as the commands that name a
// recipient or a perch must see it before they act.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::cli {

// Why the perch has no usable record: "no record" when its info.json does
// not exist, "an unreadable record" when it cannot be read or is not a perch
// record (also when it is empty, longer than 64 KiB or not a file: such a
// thing is never opened); nothing when it has one. Reads only; creates nothing.
[[nodiscard]] std::optional<std::string> missing_record(const std::filesystem::path& perch_dir);

}  // namespace vesk::cli
