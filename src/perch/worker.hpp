// Worker perches: the perches a parent perch starts to help it, named after
// it ("PARENT-w1", "PARENT-w2", ...), with the parent's id in their record
// (`parent_id`). Here: the id rule, the choice and claim of the next id, the
// order in which a listing shows a family, and what a worker's parent is told.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "perch/perch_id.hpp"

namespace vesk {

// True when `perch_id` names a worker perch: its last "-w" (lower-case,
// not at the start) is followed by one or more ASCII digits and nothing else,
// as in "foo-w1".
[[nodiscard]] bool is_worker_perch(std::string_view perch_id);

// The parent of the perch `perch_id` whose record names `recorded` as its
// parent: `recorded` when set, else, for a worker id ("PARENT-wN", see
// is_worker_perch), the PARENT before its last "-w"; nothing for any other
// perch. Whether that parent exists is the caller's to see. Pure.
[[nodiscard]] std::optional<std::string> parent_of(std::string_view perch_id,
                                                   const std::optional<std::string>& recorded);

// "PARENT-wN": the id of the parent's worker number `number`. Fails with a
// line for a person when that text is no perch id (a parent id so long that
// the suffix makes it longer than an id may be).
[[nodiscard]] std::expected<PerchId, std::string> worker_id(const PerchId& parent,
                                                            std::uint64_t number);

// The smallest number N from 1 up for which "PARENT-wN" is none of `taken`
// (the names already present in the home, whatever they hold). Pure.
[[nodiscard]] std::uint64_t next_worker_number(std::string_view parent,
                                               std::span<const std::string> taken);

// Claims the next free worker id of `parent` under `base` (the home's
// veskery directory, which must exist) by creating its perch directory
// exclusively: of several claims at once each gets another id, and a name
// present in `base` (a worker's directory, record or not) is never taken.
// Returns the id; its directory exists and is empty. Fails with a line when
// `base` cannot be listed, a directory cannot be created, or the next id is
// no perch id.
[[nodiscard]] std::expected<PerchId, std::string> claim_worker_id(
    const PerchId& parent, const std::filesystem::path& base);

// One perch of a listing: its id and the parent its record names, if any.
struct FamilyMember {
    std::string id;
    std::optional<std::string> parent;

    bool operator==(const FamilyMember&) const = default;
};

// A place in a family listing: the index of a member in the input and how
// deep it sits (0 for a perch shown at the top, 1 for its workers, ...).
struct FamilyPlace {
    std::size_t index = 0;
    std::size_t depth = 0;

    bool operator==(const FamilyPlace&) const = default;
};

// The members in listing order: each perch at the top in input order,
// followed at once by its workers (those whose parent is its id) in input
// order, theirs after each of them, and so on. A member whose parent is not
// among the members, or names itself, or sits in a loop of parents, is shown
// at the top. Every member appears exactly once. Pure.
[[nodiscard]] std::vector<FamilyPlace> family_order(std::span<const FamilyMember> members);

// How a worker's live wrapper ended, for the parent's message.
enum class WrapperEnd { AgentQuit, Stopped, TerminalClosed, GaveUp, Failed };

// "the agent quit", "it was stopped", "its terminal closed", "the agent kept
// failing and the wrapper gave up", "the wrapper failed".
[[nodiscard]] std::string_view wrapper_end_text(WrapperEnd end);

// The parent's message when the wrapper of `worker` ended: the worker, how
// it ended and the last line of its live.log (left out when empty).
[[nodiscard]] std::string worker_ended_message(std::string_view worker, WrapperEnd end,
                                               std::string_view last_log_line);

// The parent's message when `worker` was resumed in `where` ("window @3",
// "this terminal").
[[nodiscard]] std::string worker_resumed_message(std::string_view worker, std::string_view where);

// The last line of `text` that is not empty (a final line feed ends the
// last line); empty when there is none. Pure.
[[nodiscard]] std::string_view last_line(std::string_view text);

}  // namespace vesk
