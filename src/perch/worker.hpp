// Helpers of the `resume` command.
#pragma once

#include <string_view>

namespace vesk {

// True when `perch_id` names a worker perch: its last "-w" (lower-case,
// not at the start) is followed by one or more ASCII digits and nothing else,
// as in "foo-w1".
[[nodiscard]] bool is_worker_perch(std::string_view perch_id);

}  // namespace vesk
