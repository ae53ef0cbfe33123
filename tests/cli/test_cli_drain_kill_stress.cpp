// `vesk drain` processes killed with SIGKILL at every point of a hand-out
// while senders keep sending and other drains overlap: every message is
// handed out in the end, none is lost, and every message printed twice was in
// the output of a drain that was killed after writing it.
//
// The points: before the hand-out's commit (the drain waits for a write lock
// that the test holds), after the commit and before the write, during the
// write (the test has read part of the output), after the write and before the
// release, and at random moments. The drain stops at the second and fourth
// through its documented test knob VESK_TEST_DRAIN_PAUSE.
//
// VESK_STRESS_ROUNDS=N runs N rounds instead of the default; VESK_STRESS_SEED=S
// repeats the random moments of an earlier run.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/drain_command.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "support/cli_runner.hpp"
#include "support/fixtures.hpp"
#include "support/stress_knobs.hpp"

extern char** environ;

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int SENDERS = 3;
constexpr int PER_SENDER = 24;
constexpr std::size_t PAD = 8000;  // ten messages fill more than a pipe holds

std::string body_of(int round, int sender, int seq) {
    return "r" + std::to_string(round) + "s" + std::to_string(sender) + "n" + std::to_string(seq) +
           "-" + std::string(PAD, 'x');
}

enum class Point { BeforeCommit, HandedOut, DuringWrite, Written, Random, None };

const char* point_name(Point point) {
    switch (point) {
        case Point::BeforeCommit:
            return "before the commit";
        case Point::HandedOut:
            return "after the commit, before the write";
        case Point::DuringWrite:
            return "during the write";
        case Point::Written:
            return "after the write, before the release";
        case Point::Random:
            return "at a random moment";
        case Point::None:
            return "not killed";
    }
    return "?";
}

// A `vesk drain inbox` process with its standard output and error on pipes.
class Drainer {
  public:
    Drainer(const std::string& tool, const char* pause) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> env_text;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).starts_with(DRAIN_PAUSE_PREFIX)) continue;
            env_text.emplace_back(*entry);
        }
        if (pause != nullptr) env_text.push_back(std::string(DRAIN_PAUSE_PREFIX) + pause);
        std::vector<char*> env;
        for (auto& entry : env_text) env.push_back(entry.data());
        env.push_back(nullptr);
        std::string program = tool;
        std::string command = "drain";
        std::string perch = "inbox";
        char* argv[] = {program.data(), command.data(), perch.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        if (posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    Drainer(const Drainer&) = delete;
    Drainer& operator=(const Drainer&) = delete;
    ~Drainer() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads both pipes until `done` holds or `timeout` passes (false then),
    // or both reach their end.
    template <typename Done>
    bool read_until(Done done, milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done(*this)) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (out_ < 0 && err_ < 0) return done(*this);
            if (poll(fds, 2, static_cast<int>(left.count())) < 0) return false;
            take(fds[0], out_, out);
            take(fds[1], err_, err);
        }
        return true;
    }

    // Reads at most `limit` bytes of output that are there within `timeout`.
    void read_some(std::size_t limit, milliseconds timeout) {
        const std::size_t target = out.size() + limit;
        read_until([&](const Drainer& d) { return d.out.size() >= target || d.out_ < 0; }, timeout);
    }

    void kill_now() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }

    // Reads whatever is left and waits for the process: its wait status.
    int finish() {
        read_until([](const Drainer& d) { return d.out_ < 0 && d.err_ < 0; }, milliseconds(60000));
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

    std::string out;
    std::string err;

  private:
    static constexpr std::string_view DRAIN_PAUSE_PREFIX = "VESK_TEST_DRAIN_PAUSE=";
    static_assert(DRAIN_PAUSE_PREFIX.substr(0, DRAIN_PAUSE_PREFIX.size() - 1) ==
                  cli::DRAIN_PAUSE_VARIABLE);

    static void take(const pollfd& entry, int& fd, std::string& into) {
        if (fd < 0 || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buffer[8192];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
        } else {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
};

bool paused(const Drainer& drainer) {
    return drainer.err.find("vesk: paused at ") != std::string::npos;
}

// The complete lines of an output (a line cut by the kill is not a message).
std::vector<std::string> complete_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The write lock of the spool, held by the test while it lives.
class WriteLock {
  public:
    explicit WriteLock(const std::filesystem::path& db_path) {
        if (sqlite3_open(db_path.c_str(), &db_) == SQLITE_OK) {
            sqlite3_busy_timeout(db_, 10000);
            locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    ~WriteLock() {
        if (locked_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    bool locked() const { return locked_; }

  private:
    sqlite3* db_ = nullptr;
    bool locked_ = false;
};

// How many messages the process `pid` holds under lease right now.
std::int64_t leased_by(const std::filesystem::path& db_path, pid_t pid) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM leases WHERE holder_pid = ?1", -1,
                               &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_int64(statement, 1, pid) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

struct Sighting {
    int drainer = 0;
    bool completed = false;  // exit status 0, not killed
};

TEST(DrainKillStress, KilledDrainsLoseNothingAndRepeatOnlyWhatTheyHadWritten) {
    const int rounds = testing::stress_rounds(4);
    auto rng = testing::seeded_generator("KilledDrainsLoseNothingAndRepeatOnlyWhatTheyHadWritten");
    const std::string tool = testing::vesk_cli();

    testing::TempDir home;
    testing::ScopedEnv ruq_home("RUQ_HOME", home.path().string());
    const auto base = home.path() / VESKERY_DIR_NAME;
    const auto db_path = base / "inbox" / SPOOL_FILE;
    ASSERT_TRUE(spool_message("inbox", "", "warm-up", base).has_value());
    ASSERT_TRUE(drain_all("inbox", base).has_value());

    std::map<Point, int> kills;                  // drains killed at each point
    std::map<Point, int> kills_holding;          // of those, drains that held messages then
    std::map<Point, std::int64_t> held_at_kill;  // messages under their lease then
    std::size_t sent = 0;
    std::size_t duplicates = 0;
    std::size_t lost = 0;
    std::size_t drainers_run = 0;
    const auto started = Clock::now();

    for (int round = 0; round < rounds; ++round) {
        std::set<std::string> bodies;
        for (int s = 0; s < SENDERS; ++s) {
            for (int n = 0; n < PER_SENDER; ++n) bodies.insert(body_of(round, s, n));
        }
        // Senders: processes of their own, sending while the drains run.
        std::vector<pid_t> senders;
        for (int s = 0; s < SENDERS; ++s) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (int n = 0; n < PER_SENDER; ++n) {
                    if (!spool_message("inbox", "", body_of(round, s, n), base)) _exit(1);
                    std::this_thread::sleep_for(milliseconds(10 + 10 * s));
                }
                _exit(0);
            }
            ASSERT_GT(pid, 0);
            senders.push_back(pid);
        }

        std::map<std::string, std::vector<Sighting>> seen;
        int drainer_number = 0;
        // Runs one drain killed at `point`, with another plain drain beside it
        // that is killed at a random moment or left to finish.
        const auto run_one = [&](Point point) {
            const int number = ++drainer_number;
            // Something to hand out, and for a kill during the write more
            // than the pipe holds, unless the senders are done.
            const std::int64_t wanted = point == Point::DuringWrite ? 10 : 1;
            const auto enough_by = Clock::now() + milliseconds(3000);
            while (pending_count("inbox", base).value_or(0) < wanted && Clock::now() < enough_by) {
                std::this_thread::sleep_for(milliseconds(5));
            }
            std::optional<WriteLock> lock;
            if (point == Point::BeforeCommit) {
                lock.emplace(db_path);
                ASSERT_TRUE(lock->locked());
            }
            const char* pause = point == Point::HandedOut ? "handed-out"
                                : point == Point::Written ? "written"
                                                          : nullptr;
            Drainer drainer(tool, pause);
            ASSERT_TRUE(drainer.started());
            std::optional<Drainer> beside;
            // The other drain starts beside this one once it is at its point.
            const auto start_beside = [&] {
                beside.emplace(tool, nullptr);
                ASSERT_TRUE(beside->started());
            };
            std::int64_t held = 0;
            switch (point) {
                case Point::BeforeCommit:
                    start_beside();
                    // Both wait for the lock in the hand-out's BEGIN IMMEDIATE.
                    std::this_thread::sleep_for(milliseconds(60));
                    held = leased_by(db_path, drainer.pid());
                    drainer.kill_now();
                    break;
                case Point::HandedOut:
                case Point::Written:
                    ASSERT_TRUE(drainer.read_until(paused, milliseconds(20000)))
                        << point_name(point) << ": " << drainer.err;
                    held = leased_by(db_path, drainer.pid());
                    start_beside();
                    drainer.kill_now();
                    break;
                case Point::DuringWrite:
                    drainer.read_some(std::uniform_int_distribution<std::size_t>(1, 40000)(rng),
                                      milliseconds(3000));
                    held = leased_by(db_path, drainer.pid());
                    start_beside();
                    drainer.kill_now();
                    break;
                case Point::Random:
                    start_beside();
                    std::this_thread::sleep_for(
                        milliseconds(std::uniform_int_distribution<int>(0, 60)(rng)));
                    drainer.kill_now();
                    break;
                case Point::None:
                    start_beside();
                    break;
            }
            if (rng() % 2 == 0) {
                std::this_thread::sleep_for(
                    milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
                beside->kill_now();
            }
            lock.reset();
            const auto record = [&](Drainer& d, int id, Point at, std::int64_t holding) {
                const int status = d.finish();
                const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
                const bool completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                EXPECT_TRUE(killed || completed) << "status " << status << ": " << d.err;
                if (at == Point::BeforeCommit || at == Point::HandedOut) {
                    EXPECT_EQ(d.out, "") << "printed before its write: " << point_name(at);
                }
                ++drainers_run;
                if (killed) {
                    ++kills[at];
                    if (holding > 0 || !d.out.empty()) ++kills_holding[at];
                    held_at_kill[at] += std::max<std::int64_t>(holding, 0);
                }
                for (const auto& line : complete_lines(d.out)) {
                    EXPECT_TRUE(bodies.contains(line)) << "unknown output line";
                    seen[line].push_back(Sighting{id, completed});
                }
            };
            record(drainer, number, point, held);
            record(*beside, -number, Point::Random, 0);
        };

        std::vector<Point> points = {Point::BeforeCommit, Point::HandedOut, Point::DuringWrite,
                                     Point::Written,      Point::Random,    Point::None};
        std::shuffle(points.begin(), points.end(), rng);
        for (const Point point : points) run_one(point);

        for (const pid_t pid : senders) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a sender failed";
        }
        // Every drain has ended: the next one recovers what the killed ones held.
        {
            Drainer last(tool, nullptr);
            const int status = last.finish();
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << last.err;
            for (const auto& line : complete_lines(last.out)) {
                EXPECT_TRUE(bodies.contains(line)) << "unknown output line";
                seen[line].push_back(Sighting{0, true});
            }
        }
        EXPECT_EQ(pending_count("inbox", base).value_or(-1), 0);

        sent += bodies.size();
        for (const auto& body : bodies) {
            const auto found = seen.find(body);
            if (found == seen.end()) {
                ++lost;
                ADD_FAILURE() << "lost: " << body.substr(0, body.find('-'));
                continue;
            }
            const auto& sightings = found->second;
            std::size_t by_completed = 0;
            for (const auto& sighting : sightings) by_completed += sighting.completed ? 1 : 0;
            // Exactly once where nothing failed: no two drains that finished
            // both printed it, and a repeat comes from a killed drain's output.
            EXPECT_LE(by_completed, 1u) << "printed by two drains that finished";
            duplicates += sightings.size() - 1;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << "drain kills: " << rounds << " rounds, " << sent << " messages, " << drainers_run
              << " drains, " << lost << " lost, " << duplicates
              << " printed again after a kill that followed their write, " << seconds << " s\n";
    for (const Point point : {Point::BeforeCommit, Point::HandedOut, Point::DuringWrite,
                              Point::Written, Point::Random}) {
        std::cout << "  killed " << point_name(point) << ": " << kills[point] << " ("
                  << kills_holding[point] << " holding messages; " << held_at_kill[point]
                  << " messages under their lease at the kill, where known)\n";
    }
    EXPECT_EQ(lost, 0u);
}

}  // namespace
}  // namespace vesk

#else

TEST(DrainKillStress, NeedsPosixProcesses) {
    GTEST_SKIP() << "SIGKILL and fork are POSIX";
}

#endif
