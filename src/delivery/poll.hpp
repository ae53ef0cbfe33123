// Helpers of the `poll` command: the argument list it re-launches itself with,
// and whether this process is a handoff child.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Exit status by which the poll command tells the live wrapper to defer.
inline constexpr int POLL_EXIT_DEFER = 2;

// The arguments (without the program path) that start `poll` again as the
// listener of `perch_id`: "poll", the id, "listen", then "--psyche" when
// `psyche` is set, else "--live" when `live` is set. Never holds "--setup" and
// never both modes. Nothing when `perch_id` begins with "-": the re-launched
// command would read such an id as its options. The id is otherwise carried
// unchanged; callers check it with validate_id first.
[[nodiscard]] std::optional<std::vector<std::string>> rewrite_poll_argv(std::string_view perch_id,
                                                                        bool live, bool psyche);

// True when VESK_HANDOFF_CHILD is set (present, valid UTF-8, not empty),
// read afresh on every call.
[[nodiscard]] bool is_handoff_child();

}  // namespace vesk
