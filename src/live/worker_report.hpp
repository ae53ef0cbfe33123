// What a worker's parent hears when the worker's live wrapper ends: one
// message from the worker, saying how it ended and what its log said last.
#pragma once

#include <filesystem>
#include <string>

#include "perch/worker.hpp"

namespace vesk {

// How the wrapper ended, from its exit status and whether a stop request or
// a hang-up (its terminal closed) had arrived. Pure.
[[nodiscard]] WrapperEnd wrapper_end(int status, bool stop_requested, bool hung_up);

// When the perch of the record in `perch_dir` has a parent (parent_of: the
// record's `parent_id`, else the parent in a worker id),
// puts worker_ended_message into the parent's spool (under the home's
// veskery directory, `perch_dir`'s parent) from the worker. Nothing for a
// perch without a parent, nor for a parent without a record (forgotten:
// a message would make its perch directory again). Fails with a line when the record cannot be read
// or the message cannot be put.
[[nodiscard]] std::expected<void, std::string> report_worker_end(
    const std::filesystem::path& perch_dir, WrapperEnd end);

}  // namespace vesk
