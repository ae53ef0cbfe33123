/*
 * Names and claims worker perches, orders perch families for display and words the messages about
 * workers. A worker id is the parent id, WORKER_MARK and a number: worker_text puts it together,
 * is_worker_perch and parent_of take it apart, so they must agree on that form. claim_worker_id
 * picks a free number through next_worker_number, checks the id through worker_id and then creates
 * its directory, which is the claim. Only claim_worker_id touches the file system; the rest work
 * on their arguments alone.
 */
#include "perch/worker.hpp"

#include <algorithm>
#include <map>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"

namespace vesk {
namespace {

// Marks the worker ids before the number: "-w".
constexpr std::string_view WORKER_MARK = "-w";

// How many claims in a row may find their id taken by another process before
// a claim gives up: far more than processes that spawn at once.
constexpr int CLAIM_ATTEMPTS = 1000;

[[nodiscard]] std::string worker_text(std::string_view parent, std::uint64_t number) {
    return std::string(parent) + std::string(WORKER_MARK) + std::to_string(number);
}

}  // namespace

bool is_worker_perch(std::string_view perch_id) {
    // The last mark counts, so a worker can have workers: "a-w1-w2" splits into "a-w1" and "2". A
    // mark at position 0 has no parent before it and is refused. "a-w1-psyche" is no worker,
    // because "1-psyche" is not all digits.
    const auto marker = perch_id.rfind(WORKER_MARK);
    if (marker == std::string_view::npos || marker == 0) return false;
    // The 2 is the length of WORKER_MARK and has to change with it.
    const auto number = perch_id.substr(marker + 2);
    return !number.empty() &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> parent_of(std::string_view perch_id,
                                     const std::optional<std::string>& recorded) {
    // A recorded parent wins over the one spelled in the id: "a-w1" recorded under "b" gives "b".
    if (recorded) return recorded;
    if (!is_worker_perch(perch_id)) return std::nullopt;
    return std::string(perch_id.substr(0, perch_id.rfind(WORKER_MARK)));
}

// A valid parent can still give an id that is too long: 61 characters plus "-w1" make 64 and pass,
// but "-w10" makes 65 and fails.
std::expected<PerchId, std::string> worker_id(const PerchId& parent, std::uint64_t number) {
    const auto text = worker_text(parent.view(), number);
    auto id = PerchId::parse(text);
    if (!id) {
        return std::unexpected("the worker id \"" + text + "\" of " + parent.str() +
                               " is no perch id (at most 64 characters)");
    }
    return std::move(*id);
}

// Gives the lowest free number, so gaps are filled: with "a-w1" and "a-w3" taken, the result is 2.
std::uint64_t next_worker_number(std::string_view parent, std::span<const std::string> taken) {
    std::uint64_t number = 1;
    // Every taken name rules out one number at most, so this ends.
    while (std::ranges::find(taken, worker_text(parent, number)) != taken.end()) ++number;
    return number;
}

std::expected<PerchId, std::string> claim_worker_id(const PerchId& parent,
                                                    const std::filesystem::path& base) {
    const auto listed = platform::list_directory(base);
    if (!listed) {
        return std::unexpected("cannot list " + platform::path_display(base) + ": " +
                               listed.error().message());
    }
    std::vector<std::string> taken;
    for (const auto& name : *listed) {
        // A name with no UTF-8 form can be left out, since it cannot equal a worker id, which is
        // ASCII.
        if (auto text = platform::path_to_utf8(name)) taken.push_back(std::move(*text));
    }
    for (int attempt = 0; attempt < CLAIM_ATTEMPTS; ++attempt) {
        auto id = worker_id(parent, next_worker_number(parent.view(), taken));
        // Trying again would not help, because later numbers are never shorter.
        if (!id) return std::unexpected(id.error());
        const auto dir = base / id->str();
        // The listing is only a first guess; creating the directory decides. If two processes both
        // pick "a-w2", the one that finds it already there adds it to `taken` and goes on to
        // "a-w3".
        const auto made = platform::create_new_directory(dir);
        if (!made) {
            return std::unexpected("cannot create " + platform::path_display(dir) + ": " +
                                   made.error().message());
        }
        if (*made) return std::move(*id);
        taken.push_back(id->str());  // another process claimed it meanwhile
    }
    return std::unexpected("cannot claim a worker id of " + parent.str() + ": every one tried (" +
                           std::to_string(CLAIM_ATTEMPTS) + ") was taken meanwhile");
}

// Lists each member directly before its descendants, with siblings in input order. Members a, b
// and a-w1 (parent a) give index 0 at depth 0, index 2 at depth 1, then index 1 at depth 0.
std::vector<FamilyPlace> family_order(std::span<const FamilyMember> members) {
    std::map<std::string, std::size_t> by_id;
    // emplace keeps the first entry for an id, so children of a duplicated id hang below its first
    // member.
    for (std::size_t i = 0; i < members.size(); ++i) by_id.emplace(members[i].id, i);
    // A member hangs below its parent only when following parents from it
    // ends at a member with none: no loop, no missing parent.
    std::vector<std::optional<std::size_t>> parent_of(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& parent = members[i].parent;
        if (!parent) continue;
        const auto found = by_id.find(*parent);
        // An unknown parent, or a member naming itself, leaves the entry empty, which puts the
        // member at the top.
        if (found == by_id.end() || found->second == i) continue;
        parent_of[i] = found->second;
    }
    std::vector<bool> top(members.size(), false);
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::size_t at = i;
        std::size_t steps = 0;
        // A chain without a loop takes fewer steps than there are members, so a parent still left
        // after members.size() + 1 steps proves a loop. With a and b naming each other, that is 3
        // steps.
        while (parent_of[at] && steps <= members.size()) {
            at = *parent_of[at];
            ++steps;
        }
        if (parent_of[at]) top[i] = true;  // a loop: shown at the top
    }
    // Every member whose parents lead into a loop is shown at the top; the
    // chains left all end at a member with no parent.
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Cleared only after all walks are done. Clearing a at once, in a loop of a and b, would
        // let b's walk end at a, and b would hang below a.
        if (top[i]) parent_of[i].reset();
    }
    std::vector<FamilyPlace> order;
    // The lambda receives itself as `self` in order to recurse. The recursion ends because no
    // loops are left, and each member appears once because it has at most one parent.
    const auto visit = [&](auto&& self, std::size_t index, std::size_t depth) -> void {
        order.push_back({index, depth});
        for (std::size_t j = 0; j < members.size(); ++j) {
            if (parent_of[j] == index) self(self, j, depth + 1);
        }
    };
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!parent_of[i]) visit(visit, i, 0);
    }
    return order;
}

std::string_view wrapper_end_text(WrapperEnd end) {
    switch (end) {
        case WrapperEnd::AgentQuit:
            return "the agent quit";
        case WrapperEnd::Stopped:
            return "it was stopped";
        case WrapperEnd::TerminalClosed:
            return "its terminal closed";
        case WrapperEnd::GaveUp:
            return "the agent kept failing and the wrapper gave up";
        case WrapperEnd::Failed:
            return "the wrapper failed";
    }
    return "the wrapper failed";
}

std::string worker_ended_message(std::string_view worker, WrapperEnd end,
                                 std::string_view last_log_line) {
    std::string text =
        "Worker " + std::string(worker) + " ended: " + std::string(wrapper_end_text(end)) + ".";
    if (!last_log_line.empty()) text += " Last line of its live.log: " + std::string(last_log_line);
    return text;
}

std::string worker_resumed_message(std::string_view worker, std::string_view where) {
    return "Worker " + std::string(worker) + " was resumed in " + std::string(where) + ".";
}

// The result is a view into `text`, so the caller must keep that text alive. Trailing line breaks
// are removed first: "a\nb\r\n\n" gives "b", and a text of line breaks alone gives an empty view.
std::string_view last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto start = text.rfind('\n');
    return start == std::string_view::npos ? text : text.substr(start + 1);
}

}  // namespace vesk
