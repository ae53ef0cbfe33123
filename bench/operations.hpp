// The six spool operations that are measured against their raw-SQLite
// baselines, with the spool state each one runs on. Shared by the Google
// Benchmark binary and the instruction counter so both measure the same work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"

namespace vesk::bench {

// The spool one operation works on.
struct Target {
    std::string perch;
    std::filesystem::path base;
    std::string database;  // base/perch/spool.db
    std::string marker;    // the .has-messages marker the enqueue writes
    std::vector<std::int64_t> pending_ids;
};

// Runs the operation once; false when it failed or returned something other
// than the state promises (wrong count, missing rows).
using Run = bool (*)(const Target&);

struct Operation {
    std::string_view name;
    Run library;    // through vesk::spool_message, vesk::pending_count, ...
    Run baseline;   // through bench::baseline
    bool consumes;  // marks rows delivered, so they are set pending again before each call
};

// Number of pending rows every measured spool holds.
inline constexpr std::int64_t PENDING_ROWS = 10;

// spool_message, pending_count, peek_all, drain_all, drain_one, mark_delivered.
std::span<const Operation> operations();

// The operation called `name`; aborts when there is none.
const Operation& operation(std::string_view name);

// A fresh spool for perch `perch` holding PENDING_ROWS pending rows.
Target make_target(const BenchHome& home, std::string_view perch);

// Brings the spool back to the state the operation expects (pending rows
// pending again) when the operation consumes it; does nothing otherwise.
void restore(const BenchHome& home, const Operation& op, const Target& target);

}  // namespace vesk::bench
