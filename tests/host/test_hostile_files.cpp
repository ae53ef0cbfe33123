// The files the library reads, made hostile: cut or random databases, a
// write-ahead log of another database, huge records, directories and files
// swapped, no permission. Each case runs in a child process with a watchdog,
// so a crash or a hang shows as such; the case states the outcome it must
// give, and a neighbouring perch must come out byte for byte as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/hook_idle.hpp"
#include "live/live_files.hpp"
#include "live/wrapper_state.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "perch/record.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Root passes permission checks whatever the mode bits say, so the cases about missing access need
// a child that runs under another user id; run_case hands this one to run_watched for them.
constexpr std::uint32_t NOBODY = 65534;
// 10 * 1,048,576 = 10,485,760 bytes. Cases that pad a valid record or state by this much expect
// the read to succeed, so the sum has to stay within platform::MAX_TEXT_FILE_BYTES.
constexpr std::size_t TEN_MIB = 10u << 20;

// --- the home every case starts from -----------------------------------------

std::string record(std::string_view id, std::string_view session) {
    // Both arguments go into the JSON text without escaping, so they must hold no quote, backslash
    // or control character. The text ends in the closing brace of the object, which the
    // deep-nesting case pops to append one more member.
    std::string text = R"({"vesk_id":")";
    text.append(id).append(R"(","started":"2025-01-15 09:03:07 PST","mode":"live",)");
    text.append(R"("pid":42,"session_id":")").append(session).append(R"(","state":"live"})");
    return text;
}

// A home with two perches: "target", which a case makes hostile, with its
// companion "target-psyche" ready; and "neighbour", which nothing may touch.
// Both have a spool with messages, a live record and a handoff state file.
struct Home {
    // Members are initialised in the order of declaration: `dir` has to stand before `ruq_home`,
    // which takes its path, and both are ready before the constructor body asks for veskery_dir().
    testing::TempDir dir;
    testing::ScopedEnv ruq_home{"RUQ_HOME", dir.path().string()};
    testing::ScopedEnv guard{VESK_ECHO_COMMUNE, std::nullopt};
    fs::path veskery;
    fs::path target;
    fs::path companion;
    fs::path neighbour;

    Home() {
        // veskery_dir() follows RUQ_HOME and creates "veskery" below it, so it must run after
        // `ruq_home` has pointed the variable at the temporary directory.
        veskery = veskery_dir();
        target = veskery / "target";
        companion = veskery / "target-psyche";
        neighbour = veskery / "neighbour";
        for (const std::string_view perch : {"target", "neighbour"}) {
            // The expected strings rest on this number: with three messages waiting, the probe's
            // own message makes "count 4", and marking id 1 leaves "drain 3". EXPECT is used here
            // because the ASSERT macros return from the function, which a constructor does not
            // allow.
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(spool_message(perch, "peer", "message " + std::to_string(i), veskery));
            }
            testing::write_bytes(veskery / perch / PERCH_RECORD_FILE, record(perch, "sess-1"));
            // Generation 3 is what probe_state reports as "state gen 3" when the file loads;
            // probe_write_state writes generation 4 over it.
            EXPECT_TRUE(
                write_atomic(veskery / perch / WRAPPER_STATE_FILE, {"sess-1", 3, 1714000000}));
        }
        // The companion directory has to be made by hand, as no message is spooled to it. It holds
        // just the ready marker, so a sentinel found there later was put there by the hook.
        fs::create_directories(companion);
        testing::write_bytes(companion / COMPANION_READY, "");
        fs::create_directories(veskery / "neighbour-psyche");
        testing::write_bytes(veskery / "neighbour-psyche" / COMPANION_READY, "");
    }

    fs::path spool() const { return target / SPOOL_FILE; }
    fs::path state() const { return target / WRAPPER_STATE_FILE; }
};

// Every file and directory below `dir` with its bytes (and mode), to compare
// a directory tree before and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keys are paths relative to `dir` in a sorted map, so two snapshots compare equal whatever
    // order the iterator gives. Modes print in decimal: a directory of mode 0755 becomes "dir
    // 493". Files are read whole, so the tree must hold none that blocks or never ends; it is used
    // on the neighbour's directories, which no case alters.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const auto name = fs::relative(entry.path(), dir).string();
        const auto mode = std::to_string(static_cast<int>(entry.status().permissions()));
        files[name] =
            entry.is_directory() ? "dir " + mode : mode + " " + testing::read_bytes(entry.path());
    }
    return files;
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on
    // each run and platform and the expected outcome stays repeatable. The cases use different
    // seeds.
    std::mt19937_64 rng(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(rng() & 0xFF);
    return bytes;
}

// --- outcomes ----------------------------------------------------------------

std::string sqlite_name(int code) {
    // Only primary result codes have a name here. An extended code is not reduced to its primary
    // one: SQLITE_IOERR_READ would come out as "266", not "IOERR".
    switch (code) {
        case SQLITE_CORRUPT:
            return "CORRUPT";
        case SQLITE_NOTADB:
            return "NOTADB";
        case SQLITE_CANTOPEN:
            return "CANTOPEN";
        case SQLITE_READONLY:
            return "READONLY";
        case SQLITE_IOERR:
            return "IOERR";
        case SQLITE_BUSY:
            return "BUSY";
        case SQLITE_PERM:
            return "PERM";
        case SQLITE_AUTH:
            return "AUTH";
        default:
            return std::to_string(code);
    }
}

std::string outcome_of(const SpoolError& error) {
    // `kind` is a variant. The kinds named here get a short fixed text the cases can spell out;
    // another kind falls through to "other: " with its description, which matches no expected
    // string and so shows up in full in the failure.
    if (const auto* failure = std::get_if<SpoolSqliteFailure>(&error.kind)) {
        return "sqlite " + sqlite_name(failure->code);
    }
    if (std::holds_alternative<SpoolDirectoryFailure>(error.kind)) return "directory failure";
    if (std::holds_alternative<SpoolWrongType>(error.kind)) return "wrong type";
    return "other: " + error.describe();
}

// The value itself is never touched, so this serves operations with different result types; the
// failure branch picks the overload above.
template <typename Value>
std::string outcome_of(const std::expected<Value, SpoolError>& result) {
    return result ? std::string("ok") : outcome_of(result.error());
}

// What probe_spool gives when every operation fails with `what`.
std::string every_spool_operation(std::string_view what) {
    std::string out;
    // These words and separators must match those of probe_spool_at letter for letter. "sqlite
    // CORRUPT" gives "enqueue sqlite CORRUPT, count sqlite CORRUPT, peek sqlite CORRUPT, mark
    // sqlite CORRUPT, drain sqlite CORRUPT".
    for (const char* operation : {"enqueue ", ", count ", ", peek ", ", mark ", ", drain "}) {
        out.append(operation).append(what);
    }
    return out;
}

// Every spool operation on the target, in turn: "enqueue ok, count 4, ...".
std::string probe_spool_at(const fs::path& base) {
    // The order decides the numbers, and a failed step does not stop the later ones. On an
    // undamaged target the new message joins the three there, so count and peek give 4; marking id
    // 1 takes one away and drain returns 3.
    std::string out = "enqueue " + outcome_of(spool_message("target", "peer", "new", base));
    const auto count = pending_count("target", base);
    out += ", count " + (count ? std::to_string(*count) : outcome_of(count.error()));
    const auto peek = peek_all("target", base);
    out += ", peek " + (peek ? std::to_string(peek->size()) : outcome_of(peek.error()));
    // Id 1 is the first message in the database: one from Home on an intact spool, but the probe's
    // own when the spool had to start empty, which then leaves "drain 0".
    const std::int64_t ids[] = {1};
    out += ", mark " + outcome_of(mark_delivered("target", ids, base));
    const auto drained = drain_all("target", base);
    out += ", drain " + (drained ? std::to_string(drained->size()) : outcome_of(drained.error()));
    return out;
}

std::string probe_spool(const Home& home) {
    return probe_spool_at(home.veskery);
}

// The idle hook on the target: whether the companion got its sentinel.
std::string probe_hook(const Home& home) {
    // The hook takes just the perch name and finds the home through RUQ_HOME, which is why Home
    // sets that variable. Its success is judged by the file it leaves in the companion directory.
    write_more_done_sentinel("target");
    std::error_code ec;
    const auto status = fs::status(home.companion / MORE_DONE_SENTINEL, ec);
    // A missing file and a directory the child may not search both end here, so the cases without
    // access expect the same text as those where the hook wrote nothing.
    if (ec || !fs::exists(status)) return "no sentinel";
    return fs::is_regular_file(status) ? "sentinel" : "sentinel path is not a file";
}

// load_and_delete on the target's state file, and what became of the file.
std::string probe_state(const Home& home) {
    const auto state = load_and_delete(home.state());
    std::string out = state ? "state gen " + std::to_string(state->gen) : "nothing";
    std::error_code ec;
    // exists() follows links and accepts other file types too, so a directory, a FIFO or a link to
    // /dev/zero left in place counts as "file kept".
    out += fs::exists(home.state(), ec) ? ", file kept" : ", file gone";
    return out;
}

// write_atomic onto the target's state file.
std::string probe_write_state(const Home& home) {
    // The text after "error: " is the system's own message for the error code, such as "Is a
    // directory", and the expected strings quote it.
    const auto written = write_atomic(home.state(), {"sess-2", 4, 1714000001});
    return written ? "written" : "error: " + written.error().message();
}

// --- running a case --------------------------------------------------------------

struct Case {
    std::string name;
    // Runs with the rights of the test process, before the child starts, so it can take away
    // permissions the operation will then lack. Fatal assertions inside it are noticed by the
    // test's HasFatalFailure() check.
    std::function<void(Home&)> setup;             // runs in the test process
    std::function<std::string(Home&)> operation;  // runs in a child; its outcome
    // Compared as a whole with Result::outcome. For a child that stops, that includes the exit
    // status and the message, with the temporary directory shown as HOME.
    std::string expected;
    bool as_nobody = false;                   // run the operation as user 65534
    // Names relative to the target perch. Their bytes are taken after `setup`, so what is checked
    // is that the operation leaves the damaged file as it found it.
    std::vector<std::string> untouched = {};  // target files that must keep their bytes
};

// A non-empty `skipped` makes the test pass over the outcome and the comparisons that follow it.
struct Result {
    std::string outcome;  // the operation's outcome, or how the child ended
    std::string skipped;  // why the case could not run here
};

// ASSERT_FALSE returns from this helper alone; the calling setup carries on. The test therefore
// asks HasFatalFailure() after the setup and gives up before running a case whose modes were not
// applied.
void chmod_or_fail(const fs::path& path, fs::perms perms) {
    std::error_code ec;
    fs::permissions(path, perms, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
}

// Runs `operation` in a child (as user 65534 when asked and the test runs as
// root) and reads its outcome from a pipe; a child that crashes, stops the
// process or outlives `limit` gives that instead.
Result run_case(Home& home, const Case& c, std::chrono::seconds limit) {
    // The child's error output, where a stop message lands.
    const fs::path stderr_file = home.dir / "stderr";
    testing::write_bytes(stderr_file, "");
    // Opened to everyone so that a child running as user 65534 can write its error output here
    // too.
    chmod_or_fail(stderr_file, fs::perms::all);
    const auto run =
        testing::run_watched([&] { return c.operation(home); }, stderr_file,
                             c.as_nobody ? std::optional(NOBODY) : std::nullopt, limit);
    // The pipe's text counts as the outcome only once a failed fork, a hang, a signal and a
    // non-zero exit status are ruled out. Each of those gives a text of its own that no probe
    // produces, so it cannot pass for a normal result.
    if (!run.started) return {"fork failed", ""};
    if (run.hung) return {"hang: no result within " + std::to_string(limit.count()) + " s", ""};
    std::string message = testing::read_bytes(stderr_file);
    if (run.signal) return {"crash: signal " + std::to_string(*run.signal) + "\n" + message, ""};
    if (run.exit_code && *run.exit_code != 0) {
        // A stop writes one line; a sanitizer report more, kept whole.
        if (!message.empty() && message.find('\n') == message.size() - 1) message.pop_back();
        // The line names a path in the case's own directory: shown as HOME.
        const auto own = platform::path_display(home.dir.path());
        // The directory's name differs from run to run, so the expected text could not quote it. A
        // path such as "<dir>/home-file/veskery" becomes "HOME/home-file/veskery"; the first
        // occurrence is replaced.
        if (const auto at = message.find(own); at != std::string::npos) {
            message.replace(at, own.size(), "HOME");
        }
        return {"stopped, status " + std::to_string(*run.exit_code) + ": " + message, ""};
    }
    // The prefix is six characters long, so substr(6) leaves the bare reason.
    if (run.result.starts_with("skip: ")) return {"", run.result.substr(6)};
    return {run.result, ""};
}

// Copies a live write-ahead log of another database: a spool of its own, kept
// open with checkpoints off, whose -wal file holds committed frames.
std::string foreign_wal(const fs::path& dir) {
    // Placed in the temporary directory itself, outside the veskery, so that it does not appear as
    // another perch.
    const auto other = dir / "other.db";
    sqlite3* db = nullptr;
    sqlite3_open(other.string().c_str(), &db);
    // With automatic checkpoints off, the committed pages stay in the log. The `messages` table
    // has to carry the columns the spool queries use, since its pages are to stand in for the
    // target's; the 20,000-byte blob spans several pages and adds frames to the log.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                 "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT "
                 "NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT "
                 "NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL "
                 "DEFAULT 0);"
                 "CREATE TABLE other (x BLOB);"
                 "INSERT INTO other VALUES (randomblob(20000));"
                 "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'foreign', 1);",
                 nullptr, nullptr, nullptr);
    // The log must be read before sqlite3_close: closing the last connection checkpoints the log
    // into the database and deletes the file.
    std::string wal = testing::read_bytes(fs::path(other.string() + "-wal"));
    sqlite3_close(db);
    return wal;
}

// r-x for everyone: a directory that can be listed and entered but not changed.
constexpr fs::perms read_and_search = fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec;

std::vector<Case> hostile_cases() {
    // Every entry below fills Case in member order: name, setup, operation, expected, then
    // optionally as_nobody and untouched. The lambdas run after this function has returned, so
    // they capture by value and get the home as an argument.
    const auto spool_bytes = [](Home& home) { return testing::read_bytes(home.spool()); };
    std::vector<Case> cases;

    // --- spool.db and its companions -------------------------------------------
    cases.push_back({"spool.db cut to 100 bytes",
                     [=](Home& home) { fs::resize_file(home.spool(), 100); },
                     probe_spool,
                     every_spool_operation("sqlite CORRUPT"),

                     false,
                     {"spool.db"}});
    // 60 bodies of 400 bytes make 24,000 bytes of text, at least six pages of 4096. The header on
    // the first page survives the cut, so SQLite still takes the file for a database and finds it
    // damaged.
    cases.push_back({"spool.db cut to half its pages",
                     [=](Home& home) {
                         // Enough rows for several pages, then cut in the middle.
                         for (int i = 0; i < 60; ++i) {
                             (void)spool_message("target", "peer", std::string(400, 'm'),
                                                 home.veskery);
                         }
                         const auto bytes = spool_bytes(home);
                         // Integer division keeps the cut on a page boundary: 36,864 bytes are 9
                         // pages, 9 / 2 = 4, so 16,384 bytes remain.
                         fs::resize_file(home.spool(), (bytes.size() / 4096 / 2) * 4096);
                     },
                     probe_spool,
                     every_spool_operation("sqlite CORRUPT"),
                     false,
                     {"spool.db"}});
    // Without the SQLite header at its start the file is not recognised at all, hence NOTADB here
    // and CORRUPT for the cut files, which keep their header.
    cases.push_back({"spool.db of 8 KiB random bytes",
                     [](Home& home) { testing::write_bytes(home.spool(), random_bytes(8192, 1)); },
                     probe_spool,
                     every_spool_operation("sqlite NOTADB"),

                     false,
                     {"spool.db"}});
    // SQLite takes a file of zero bytes for a new database, so the spool starts over: the probe's
    // message is the only one and gets id 1, mark removes it and drain finds nothing.
    cases.push_back({"spool.db empty (0 bytes)",
                     [](Home& home) { testing::write_bytes(home.spool(), ""); }, probe_spool,
                     "enqueue ok, count 1, peek 1, mark ok, drain 0"});
    cases.push_back({"spool.db-wal of another database",
                     [](Home& home) {
                         // SQLite looks for the log under the database's name plus "-wal". Read
                         // through this one, the spool shows the foreign message instead of its
                         // own three: with the probe's message that is count 2, and marking id 1
                         // leaves one to drain.
                         testing::write_bytes(fs::path(home.spool().string() + "-wal"),
                                              foreign_wal(home.dir.path()));
                     },
                     probe_spool, "enqueue ok, count 2, peek 2, mark ok, drain 1"});
    cases.push_back({"spool.db-shm of random bytes",
                     [](Home& home) {
                         // The shared-memory file is just an index of the log, which SQLite
                         // rebuilds when the first connection opens; random content there must
                         // cost no message. 32,768 bytes is the size of one block of that index.
                         testing::write_bytes(fs::path(home.spool().string() + "-shm"),
                                              random_bytes(32768, 2));
                     },
                     probe_spool, "enqueue ok, count 4, peek 4, mark ok, drain 3"});
    cases.push_back({"spool.db is a directory",
                     [](Home& home) {
                         fs::remove(home.spool());
                         fs::create_directory(home.spool());
                     },
                     probe_spool, every_spool_operation("sqlite CANTOPEN")});
    // The database file itself is intact here; the failure comes from the log beside it, which
    // SQLite cannot open.
    cases.push_back({"spool.db-wal is a directory",
                     [](Home& home) { fs::create_directory(home.spool().string() + "-wal"); },
                     probe_spool, every_spool_operation("sqlite CANTOPEN")});
    cases.push_back({"perch directory is a file",
                     [](Home& home) {
                         // The base directory still exists in this case, so the failure comes from
                         // SQLite, which cannot open a file below a plain file. In the next case
                         // the base itself is a file, and the spool reports a directory failure
                         // instead.
                         fs::remove_all(home.target);
                         testing::write_bytes(home.target, "not a directory");
                     },
                     probe_spool, every_spool_operation("sqlite CANTOPEN")});
    cases.push_back({"spool base directory is a file",
                     [](Home& home) { testing::write_bytes(home.veskery / "base-file", "x"); },
                     [](Home& home) { return probe_spool_at(home.veskery / "base-file"); },
                     every_spool_operation("directory failure")});
    cases.push_back({".has-messages is a directory",
                     [](Home& home) {
                         // The messages live in the database and the marker is a file beside it,
                         // so a marker that cannot be written must change none of the counts.
                         fs::remove(home.target / HAS_MESSAGES_MARKER);
                         fs::create_directory(home.target / HAS_MESSAGES_MARKER);
                     },
                     probe_spool, "enqueue ok, count 4, peek 4, mark ok, drain 3"});

    // --- info.json and the idle hook ----------------------------------------------
    cases.push_back({"info.json: a record followed by 10 MiB of blanks",
                     [](Home& home) {
                         // JSON allows white space after the value, so this stays a valid record
                         // and the hook must still act on it.
                         testing::write_bytes(
                             home.target / PERCH_RECORD_FILE,
                             record("target", "sess-1") + std::string(TEN_MIB, ' '));
                     },
                     probe_hook, "sentinel"});
    cases.push_back({"info.json: a record with a 10 MiB session id",
                     [](Home& home) {
                         testing::write_bytes(home.target / PERCH_RECORD_FILE,
                                              record("target", std::string(TEN_MIB, 's')));
                     },
                     probe_hook, "sentinel"});
    cases.push_back({"info.json: a record with an unknown key nested 5 Mi arrays deep",
                     [](Home& home) {
                         std::string text = record("target", "sess-1");
                         // Dropping the closing brace reopens the object for one more member; the
                         // brace goes back on after the arrays.
                         text.pop_back();
                         // 10,485,760 / 2 = 5,242,880 brackets each way, so the document is valid
                         // and the record counts. A parser that recursed once per level would run
                         // out of stack, which run_case would report as a crash.
                         text += ",\"deep\":" + std::string(TEN_MIB / 2, '[') +
                                 std::string(TEN_MIB / 2, ']') + "}";
                         testing::write_bytes(home.target / PERCH_RECORD_FILE, text);
                     },
                     probe_hook, "sentinel"});
    cases.push_back({"info.json: 10 MiB of opening brackets",
                     [](Home& home) {
                         // Nothing closes these arrays, so unlike the case above the document is
                         // malformed and the hook must take it for no record.
                         testing::write_bytes(home.target / PERCH_RECORD_FILE,
                                              std::string(TEN_MIB, '['));
                     },
                     probe_hook, "no sentinel"});
    cases.push_back({"info.json: 10 MiB of random bytes",
                     [](Home& home) {
                         testing::write_bytes(home.target / PERCH_RECORD_FILE,
                                              random_bytes(TEN_MIB, 3));
                     },
                     probe_hook, "no sentinel"});
    cases.push_back({"info.json is a directory",
                     [](Home& home) {
                         fs::remove(home.target / PERCH_RECORD_FILE);
                         fs::create_directory(home.target / PERCH_RECORD_FILE);
                     },
                     probe_hook, "no sentinel"});
    // Files a whole read could wait on for ever or never finish, for both
    // readers: each is refused at once, and the hook and the state load end
    // quietly, leaving what is there.
    const std::pair<std::string, fs::path> unreadable_files[] = {
        {"info.json", PERCH_RECORD_FILE}, {"wrapper-state.json", WRAPPER_STATE_FILE}};
    // The same three files are tried on both readers. The probe and the expected text depend on
    // the file: the hook writes no sentinel, while the state load returns nothing and must not
    // delete what it refused.
    for (const auto& [label, name] : unreadable_files) {
        const bool record_file = name == PERCH_RECORD_FILE;
        const auto probe = record_file ? std::function<std::string(Home&)>(probe_hook)
                                       : std::function<std::string(Home&)>(probe_state);
        const std::string outcome = record_file ? "no sentinel" : "nothing, file kept";
        cases.push_back({label + " is a FIFO without a writer",
                         [name](Home& home) {
                             // Opening a FIFO for reading blocks until a writer appears, so a
                             // plain open would end in the watchdog's "hang" result.
                             fs::remove(home.target / name);
                             if (!testing::make_fifo(home.target / name)) {
                                 ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
                             }
                         },
                         probe, outcome});
        cases.push_back({label + " is a link to /dev/zero",
                         [name](Home& home) {
                             // The link leads to a device that reports no size yet never reaches
                             // its end, so a check of the size alone would not stop the read.
                             fs::remove(home.target / name);
                             fs::create_symlink("/dev/zero", home.target / name);
                         },
                         probe, outcome});
        cases.push_back({label + " is a sparse file one byte over the read cap",
                         [name](Home& home) {
                             // Growing the file leaves a hole instead of written data, so the case
                             // needs little disk space. One byte over the cap is the smallest size
                             // that must be refused.
                             fs::resize_file(home.target / name, platform::MAX_TEXT_FILE_BYTES + 1);
                         },
                         probe, outcome});
    }
    // The hook cannot put its file where a directory stands; the probe has a text of its own for
    // this, so that the directory does not pass for a sentinel.
    cases.push_back({".more-done is a directory",
                     [](Home& home) { fs::create_directory(home.companion / MORE_DONE_SENTINEL); },
                     probe_hook, "sentinel path is not a file"});
    cases.push_back({"companion directory is a file",
                     [](Home& home) {
                         fs::remove_all(home.companion);
                         testing::write_bytes(home.companion, "");
                     },
                     probe_hook, "no sentinel"});
    cases.push_back(
        {"RUQ_HOME names a file",
         [](Home& home) { testing::write_bytes(home.dir / "home-file", ""); },
         [](Home& home) {
             // Set in the child, not in the setup, so that the test process keeps its own
             // RUQ_HOME. Creating the veskery below a plain file then stops the child with status
             // 1, and the message is part of the expected outcome.
             if (!platform::set_env_var("RUQ_HOME", (home.dir / "home-file").string())) {
                 return std::string("cannot set RUQ_HOME");
             }
             return probe_hook(home);
         },
         "stopped, status 1: vesk: Failed to create veskery directory: "
         "HOME/home-file/veskery: Not a directory"});

    // --- the handoff state file --------------------------------------------------
    cases.push_back({"wrapper-state.json: a state followed by 10 MiB of blanks",
                     [](Home& home) {
                         // Line feeds after the value are white space to JSON, so the state loads
                         // as generation 3 and the file is consumed as usual.
                         testing::write_bytes(home.state(), testing::read_bytes(home.state()) +
                                                                std::string(TEN_MIB, '\n'));
                     },
                     probe_state, "state gen 3, file gone"});
    cases.push_back(
        {"wrapper-state.json: 10 MiB of random bytes",
         [](Home& home) { testing::write_bytes(home.state(), random_bytes(TEN_MIB, 4)); },
         probe_state, "nothing, file kept"});
    // Compare with the random bytes above: there the file stays, while this readable text is
    // removed even though it does not parse and yields no state.
    cases.push_back(
        {"wrapper-state.json: 10 MiB of ASCII that is not JSON",
         [](Home& home) { testing::write_bytes(home.state(), std::string(TEN_MIB, 'x')); },
         probe_state, "nothing, file gone"});
    cases.push_back({"wrapper-state.json is a directory",
                     [](Home& home) {
                         fs::remove(home.state());
                         fs::create_directory(home.state());
                     },
                     probe_state, "nothing, file kept"});
    cases.push_back({"wrapper-state.json is a directory, when written",
                     [](Home& home) {
                         fs::remove(home.state());
                         fs::create_directory(home.state());
                     },
                     probe_write_state, "error: Is a directory"});
    // The new state goes to a temporary file first. When that path is blocked, the write must fail
    // before it reaches the real file, so the old state keeps its bytes.
    cases.push_back({"wrapper-state.json.tmp is a directory",
                     [](Home& home) { fs::create_directory(temporary_path(home.state())); },
                     probe_write_state,
                     "error: Is a directory",
                     false,
                     {"wrapper-state.json"}});

    // --- no permission -------------------------------------------------------------
    cases.push_back({"spool.db writable by its perch: the control case",
                     [](Home& home) {
                         // The directory needs write permission as well as the file, since SQLite
                         // creates its -wal and -shm files beside the database. This case shows
                         // that the change of user alone breaks nothing, so the failures below
                         // come from the modes.
                         chmod_or_fail(home.target, fs::perms::all);
                         chmod_or_fail(home.spool(), fs::perms::all);
                     },
                     probe_spool, "enqueue ok, count 4, peek 4, mark ok, drain 3", true});
    cases.push_back({"spool.db read-only",
                     [](Home& home) {
                         // The directory stays writable, so the file's own mode is what counts.
                         // The failed enqueue leaves the three original messages for count, which
                         // just reads; peek fails along with the operations that change rows.
                         chmod_or_fail(home.target, fs::perms::all);
                         chmod_or_fail(home.spool(), fs::perms::owner_read | fs::perms::group_read |
                                                         fs::perms::others_read);
                     },
                     probe_spool,
                     "enqueue sqlite READONLY, count 3, peek sqlite READONLY, mark sqlite "
                     "READONLY, drain sqlite READONLY",
                     true,
                     {"spool.db"}});
    cases.push_back({"spool.db unreadable",
                     [](Home& home) { chmod_or_fail(home.spool(), fs::perms::none); },
                     probe_spool,
                     every_spool_operation("sqlite CANTOPEN"),
                     true,
                     {"spool.db"}});
    cases.push_back({"perch directory not writable",
                     [](Home& home) {
                         // The reverse of the read-only case: the file may be written but nothing
                         // can be created beside it. Here count fails too.
                         chmod_or_fail(home.spool(), fs::perms::all);
                         chmod_or_fail(home.target, read_and_search);
                     },
                     probe_spool,
                     every_spool_operation("sqlite READONLY"),
                     true,
                     {"spool.db"}});
    cases.push_back({"idle hook with access: the control case",
                     [](Home& home) { chmod_or_fail(home.companion, fs::perms::all); }, probe_hook,
                     "sentinel", true});
    cases.push_back({"info.json unreadable",
                     [](Home& home) {
                         // The companion is opened to everyone so that the unreadable record is
                         // the one possible reason for the missing sentinel.
                         chmod_or_fail(home.companion, fs::perms::all);
                         chmod_or_fail(home.target / PERCH_RECORD_FILE, fs::perms::none);
                     },
                     probe_hook, "no sentinel", true});
    cases.push_back({"companion directory not writable",
                     [](Home& home) { chmod_or_fail(home.companion, read_and_search); }, probe_hook,
                     "no sentinel", true});
    cases.push_back({"companion directory not searchable",
                     [](Home& home) { chmod_or_fail(home.companion, fs::perms::none); }, probe_hook,
                     "no sentinel", true});
    cases.push_back({"wrapper-state.json unreadable",
                     [](Home& home) {
                         // Removing a file takes write permission on its directory, not on the
                         // file, so this child could delete the state. "file kept" shows that a
                         // state which could not be read is not thrown away.
                         chmod_or_fail(home.target, fs::perms::all);
                         chmod_or_fail(home.state(), fs::perms::none);
                     },
                     probe_state, "nothing, file kept", true});
    // The reverse: the state can be read but not removed, and the load must still return it rather
    // than fail because the deletion did.
    cases.push_back({"wrapper-state.json in a directory that is not writable",
                     [](Home& home) { chmod_or_fail(home.target, read_and_search); }, probe_state,
                     "state gen 3, file kept", true});
    // The existing state file is not the obstacle; the temporary file cannot be created in this
    // directory, so the old state must remain whole.
    cases.push_back({"wrapper-state.json written into a directory that is not writable",
                     [](Home& home) { chmod_or_fail(home.target, read_and_search); },
                     probe_write_state,
                     "error: Permission denied",
                     true,
                     {"wrapper-state.json"}});
    return cases;
}

// The bytes of a file this process may have made unreadable for itself; its
// mode is left as it was.
std::string read_keeping_mode(const fs::path& path) {
    const auto mode = fs::status(path).permissions();
    // Adds the read bit for the owner, which a test process that is not root needs for a file of
    // mode 0; root could read it anyway.
    fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
    auto bytes = testing::read_bytes(path);
    // This also runs before the child starts. Without the restored mode, an "unreadable" file
    // would become readable to a child that runs as its owner.
    fs::permissions(path, mode);
    return bytes;
}

// The library makes its files private to their owner; a case run as another
// user starts from a home that user may read and search, as a home made under
// the umask 022 used to be.
void open_to_others(const fs::path& home) {
    constexpr fs::perms read = fs::perms::group_read | fs::perms::others_read;
    constexpr fs::perms search = fs::perms::group_exec | fs::perms::others_exec;
    // The recursive iterator does not visit the directory it starts from, so that one is opened
    // separately.
    chmod_or_fail(home, fs::status(home).permissions() | read | search);
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        // Bits are added, none removed: a 0700 directory becomes 0755 and a 0600 file 0644. Files
        // get no execute bit, and nobody but the owner gains write permission; a case that needs
        // more grants it in its setup.
        const fs::perms add = entry.is_directory() ? read | search : read;
        chmod_or_fail(entry.path(), entry.status().permissions() | add);
    }
}

TEST(HostileFiles, EachGivesItsOutcomeAndLeavesTheNeighbourAlone) {
    if (!testing::fork_available()) {
        GTEST_SKIP() << "the cases run in forked child processes; there is no fork on Windows";
    }
    const bool root = testing::running_as_root();
    std::vector<std::string> skipped;
    for (const Case& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        // Built anew for each case and destroyed at the end of the iteration, so no damage carries
        // over to the next one.
        Home home;
        // Has to come before the snapshots, which record modes and would otherwise differ at the
        // end, and before the setup, whose restrictions it would undo.
        if (c.as_nobody) open_to_others(home.dir.path());
        const auto neighbour_before = snapshot(home.neighbour);
        const auto neighbour_companion_before = snapshot(home.veskery / "neighbour-psyche");
        c.setup(home);
        if (HasFatalFailure()) return;
        std::map<std::string, std::string> kept;
        // Read after the setup, since the setup itself may cut or replace the file.
        for (const auto& name : c.untouched) kept[name] = read_keeping_mode(home.target / name);

        const auto start = Clock::now();
        const Result result = run_case(home, c, std::chrono::seconds(30));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!result.skipped.empty()) {
            skipped.push_back(c.name + ": " + result.skipped);
            continue;
        }
        std::cout << "[hostile] " << c.name << (c.as_nobody && root ? " (as user 65534)" : "")
                  << " -> " << result.outcome << " (" << seconds << " s)\n";
        EXPECT_EQ(result.outcome, c.expected);

        for (const auto& [name, bytes] : kept) {
            // Comparing inside EXPECT_TRUE keeps the raw bytes of a database out of the failure
            // message, which names the file instead.
            EXPECT_TRUE(read_keeping_mode(home.target / name) == bytes) << name << " changed";
        }
        EXPECT_EQ(snapshot(home.neighbour), neighbour_before) << "the neighbour perch changed";
        EXPECT_EQ(snapshot(home.veskery / "neighbour-psyche"), neighbour_companion_before);
    }
    for (const auto& reason : skipped) std::cout << "[hostile] skipped " << reason << '\n';
}

}  // namespace
}  // namespace vesk
