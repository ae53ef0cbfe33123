// The commands of the `vesk` tool. Each writes its result to `out` and checks
// that it was written and flushed, reports a failure as one line
// "vesk: <what went wrong>" on `err`, and returns the exit status: 0 on
// success, 1 on failure (including output that could not be written).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vesk::cli {

struct Streams {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// Prints the home directory, creating it if missing; with `json` as {"home": ...}.
[[nodiscard]] int home(Streams io, bool json);

struct SendOptions {
    std::string to;
    std::optional<std::string> body;  // nothing: read standard input whole
    std::string from;                 // empty: no sender
    bool deferred = false;
    std::int64_t ttl_seconds = 0;  // > 0: expires that long after it was sent; 0: never
    bool require_record = false;   // refuse a recipient without a readable record
};
// Enqueues one message into the recipient's spool. Standard input that cannot
// be read (closed, a directory) fails with nothing stored. A recipient without
// a readable info.json gets the message all the same, with one note line on
// `io.err`, unless `require_record`: then it fails with nothing stored. A
// sender without a record gets a note too.
[[nodiscard]] int send(Streams io, const SendOptions& options);

// Prints the number of pending messages (only ordinary ones with
// `non_deferred`); with `json` both counts as
// {"perch": ..., "pending": N, "pending_non_deferred": M}.
[[nodiscard]] int count(Streams io, const std::string& perch, bool non_deferred, bool json);

// Lists pending messages without marking them: one line each, or a JSON array.
[[nodiscard]] int peek(Streams io, const std::string& perch, bool json);

// Prints every perch under the home, sorted by id: its record, the listener
// or live wrapper serving it, pending counts, newest pending time (an age in
// the table, Unix seconds in JSON), companion readiness and sentinel age, as
// a table with a header line or (`json`) a JSON array. Creates no spool. A
// spool or a lock that cannot be read is reported and its row printed
// without what it would have given; the status is then 1.
[[nodiscard]] int list(Streams io, bool json);

struct PruneOptions {
    std::optional<std::string> perch;                // nothing: every perch under the home
    std::optional<std::int64_t> older_than_seconds;  // only messages sent longer ago than this
    bool vacuum = false;                             // then give the free space back
};
// Deletes delivered messages (never pending ones) and prints how many: for one
// perch the number; for every perch a line "ID<TAB>N" per perch with a spool
// and the line "(total)<TAB>N". Creates no spool. With every perch, a failing
// one is reported and the others are pruned; the status is then 1.
[[nodiscard]] int prune(Streams io, const PruneOptions& options);

// The status of mark when some of its ids named no pending message.
inline constexpr int MARK_NOT_PENDING = 3;

// Marks delivered those of the given ids that name a pending message, all in
// one transaction (on a failure none). Returns 0 when every id was pending;
// otherwise names the others in one line on `io.err` and returns
// MARK_NOT_PENDING. Creates nothing: a perch without a spool has no pending id.
[[nodiscard]] int mark(Streams io, const std::string& perch, const std::vector<std::int64_t>& ids);

// Runs the idle hook's sentinel write for the perch.
[[nodiscard]] int idle(Streams io, const std::string& perch);

// Prints the echo-fire decision on the companion's sentinel for a window in
// seconds; with `json` as {"perch": ..., "decision": ..., "remaining_seconds": ...}
// (remaining_seconds null unless the decision is SkipSentinelFresh).
[[nodiscard]] int echo_check(Streams io, const std::string& perch, std::uint64_t window_seconds,
                             bool json);

struct RegisterOptions {
    std::string perch;
    std::string state;
    std::optional<std::string> mode;  // default: the state's text
    std::string session;
    std::optional<std::uint32_t> pid;  // default: the parent process
};
// Creates the perch directory and writes its perch record.
[[nodiscard]] int register_perch(Streams io, const RegisterOptions& options);

// Reads and checks the perch record and prints it as the library writes it.
[[nodiscard]] int info(Streams io, const std::string& perch);

// Checks an identifier; prints nothing.
[[nodiscard]] int check_id(Streams io, const std::string& id);

}  // namespace vesk::cli
