// What every benchmark stands on: a throwaway suite home under the system's
// temporary directory (RUQ_HOME pointed at it for the lifetime of the object)
// and quick ways to fill a spool with rows without going through the timed
// operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::bench {

// Sender id and body of every message the benchmarks store: a 200-byte body,
// about the size of a short instruction between two agents.
inline constexpr std::string_view SENDER = "bench-sender";
std::string_view message_body();

// A fresh home directory under the system's temporary directory with
// RUQ_HOME set to it; restores RUQ_HOME and removes everything on exit.
class BenchHome {
  public:
    BenchHome();
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;
    ~BenchHome();

    // The home's "veskery" directory: the base the spool operations get, as
    // the vesk tool passes it, so that the .has-messages marker is written too.
    const std::filesystem::path& base() const { return base_; }

    // base()/perch/spool.db.
    std::filesystem::path database(std::string_view perch) const;

  private:
    std::filesystem::path root_;
    std::filesystem::path base_;
    std::optional<std::string> previous_home_;
};

// Removes the perch directory and creates its spool anew (through
// open_spool) holding `delivered` delivered rows followed by `pending` pending
// ones, every `deferred_every`-th pending row deferred (0: none). Returns the
// id of the first pending row. Aborts the process on failure: a benchmark
// that cannot set up must not report a figure.
std::int64_t reset_spool(const BenchHome& home, std::string_view perch, std::int64_t delivered,
                         std::int64_t pending, std::int64_t deferred_every = 0);

// Sets rows first_id .. last_id pending again (delivered = 0), so that a
// drain or a mark finds the same work on every iteration. Aborts on failure.
void make_pending(const BenchHome& home, std::string_view perch, std::int64_t first_id,
                  std::int64_t last_id);

// Runs one SQL statement without parameters on the perch's spool through a
// connection of its own. Aborts on failure.
void execute_on(const BenchHome& home, std::string_view perch, std::string_view sql);

// Replaces the spool's two indexes by decoys of the same names that no
// statement of the spool can use: the spool then reads as it did before the
// indexes, while open_spool finds both names and creates nothing. Aborts on
// failure, or when a statement still finds an index afterwards.
void unindex_spool(const BenchHome& home, std::string_view perch);

// True when the query plan of `sql` on the perch's spool names `needle`.
bool plan_mentions(const BenchHome& home, std::string_view perch, std::string_view sql,
                   std::string_view needle);

// Number of rows in the messages table. Aborts on failure.
std::int64_t row_count(const BenchHome& home, std::string_view perch);

// Writes "what: detail" to standard error and ends the process with status 2.
[[noreturn]] void abort_bench(std::string_view what, std::string_view detail);

}  // namespace vesk::bench
