/*
 * Pairs each spool operation with its baseline counterpart behind one signature, so a benchmark
 * can time either side through the same function pointer. A wrapper returns false when the call
 * fails and, where the result can be counted, when it disagrees with the ids recorded in the
 * target. make_target comes first, since it fills the spool and records those ids; restore then
 * runs between calls to undo what a consuming operation delivered.
 */
#include "operations.hpp"
#include "spool/spool_files.hpp"

#include <array>

#include "baseline.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"

namespace vesk::bench {
namespace {

std::size_t pending(const Target& target) {
    return target.pending_ids.size();
}

bool library_spool_message(const Target& t) {
    return spool_message(t.perch, SENDER, message_body(), t.base).has_value();
}
bool library_pending_count(const Target& t) {
    const auto counted = pending_count(t.perch, t.base);
    return counted && *counted == static_cast<std::int64_t>(pending(t));
}
// Comparing sizes makes a short or overlong listing fail the run instead of yielding a figure for
// different work.
bool library_peek_all(const Target& t) {
    const auto listed = peek_all(t.perch, t.base);
    return listed && listed->size() == pending(t);
}
bool library_drain_all(const Target& t) {
    const auto texts = drain_all(t.perch, t.base);
    return texts && texts->size() == pending(t);
}
// The outer check is for a failed call, the inner one for a spool that had nothing to hand out.
bool library_drain_one(const Target& t) {
    const auto text = drain_one(t.perch, t.base);
    return text && text->has_value();
}
bool library_mark_delivered(const Target& t) {
    return mark_delivered(t.perch, t.pending_ids, t.base).has_value();
}

bool baseline_spool_message(const Target& t) {
    return baseline::spool_message(t.database, t.marker, SENDER, message_body());
}
bool baseline_pending_count(const Target& t) {
    const auto counted = baseline::pending_count(t.database);
    return counted && *counted == static_cast<std::int64_t>(pending(t));
}
bool baseline_peek_all(const Target& t) {
    const auto listed = baseline::peek_all(t.database);
    return listed && listed->size() == pending(t);
}
bool baseline_drain_all(const Target& t) {
    const auto texts = baseline::drain_all(t.database);
    return texts && texts->size() == pending(t);
}
bool baseline_drain_one(const Target& t) {
    const auto text = baseline::drain_one(t.database);
    return text && text->has_value();
}
bool baseline_mark_delivered(const Target& t) {
    return baseline::mark_delivered(t.database, t.pending_ids);
}

// The last field tells restore whether to re-pend rows. spool_message has false although it adds a
// row per call, so its target no longer matches the counts that the pending_count, peek_all and
// drain_all wrappers expect.
constexpr std::array<Operation, 6> OPERATIONS{{
    {"spool_message", library_spool_message, baseline_spool_message, false},
    {"pending_count", library_pending_count, baseline_pending_count, false},
    {"peek_all", library_peek_all, baseline_peek_all, false},
    {"drain_all", library_drain_all, baseline_drain_all, true},
    {"drain_one", library_drain_one, baseline_drain_one, true},
    {"mark_delivered", library_mark_delivered, baseline_mark_delivered, true},
}};

}  // namespace

std::span<const Operation> operations() {
    return OPERATIONS;
}

// The reference points into the static table and stays valid. An unknown name ends the process, so
// no return follows the loop.
const Operation& operation(std::string_view name) {
    for (const Operation& op : OPERATIONS) {
        if (op.name == name) return op;
    }
    abort_bench("no such operation", name);
}

Target make_target(const BenchHome& home, std::string_view perch) {
    Target target;
    target.perch = perch;
    target.base = home.base();
    const std::int64_t first = reset_spool(home, perch, 0, PENDING_ROWS);
    // Relies on the pending rows having consecutive ids: a first id of 1 gives 1 to PENDING_ROWS.
    for (std::int64_t id = first; id < first + PENDING_ROWS; ++id) target.pending_ids.push_back(id);
    target.database = platform::path_to_utf8(home.database(perch)).value_or("");
    target.marker = platform::path_to_utf8(home.base() / perch / HAS_MESSAGES_MARKER).value_or("");
    return target;
}

// Re-pends the whole id range, even after drain_one. Without it, a second drain_all would find 0
// texts and fail its size check. The ids must be non-empty and ascending, as make_target leaves
// them.
void restore(const BenchHome& home, const Operation& op, const Target& target) {
    if (!op.consumes) return;
    make_pending(home, target.perch, target.pending_ids.front(), target.pending_ids.back());
}

}  // namespace vesk::bench
