// `vesk send`: one message into a perch's spool, with a note when the
// recipient or the sender has no record (a mistyped id is the usual cause).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace vesk::cli {

struct SendOptions {
    std::optional<std::string> body;  // nothing: read standard input whole
    std::optional<PerchId> from;      // nothing: no sender
    bool deferred = false;
    std::int64_t ttl_seconds = 0;  // > 0: expires that long after it was sent; 0: never
    bool require_record = false;   // refuse a recipient without a readable record

    bool operator==(const SendOptions&) const = default;
};

// Enqueues one message into the spool of `to`. Standard input that cannot be
// read (closed, a directory) fails with nothing stored. A recipient without a
// readable info.json gets the message all the same, with one note line on
// `io.err`, unless `require_record`: then it fails with nothing stored. A
// sender without a record gets a note too.
[[nodiscard]] int send(Streams io, const PerchId& to, const SendOptions& options);

// Declares the arguments and options of `command`; running it puts the exit
// status into `status`. A BODY of "-" reads standard input, unless a "--"
// came before it.
void add_send(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
