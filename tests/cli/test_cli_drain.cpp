// `vesk drain` under a lease: what fails between the hand-out and the end of
// the output (a file-size limit, a reader that goes away while another
// process holds the write lock, a prune in between) loses no message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "spool/prune.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/sqlite.hpp"
#include "support/cli_runner.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CliDrain : public testing::CliTest {
  protected:
    std::string tool() const { return testing::quote_arg(testing::vesk_cli()); }

    void send_many(int count, std::size_t size) {
        for (int i = 0; i < count; ++i) {
            const std::string body = "m" + std::to_string(i) + ' ' + std::string(size, 'x');
            ASSERT_TRUE(spool_message("beta", "alpha", body, veskery()).has_value());
        }
    }

    // Waits until nothing is pending: a drain started meanwhile has taken it all.
    void wait_until_handed_out() {
        const auto deadline = Clock::now() + 20s;
        while (pending_count("beta", veskery()).value_or(1) != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(pending_count("beta", veskery()).value_or(-1), 0);
    }
};

// A drain whose standard output is a pipe that the test does not read: once
// its output fills the pipe, it waits in the write until the pipe is closed.
class BlockedDrain {
  public:
#ifdef _WIN32
    explicit BlockedDrain(const std::string&) {}
#else
    explicit BlockedDrain(const std::string& command) : stream_(::popen(command.c_str(), "r")) {}
#endif
    BlockedDrain(const BlockedDrain&) = delete;
    BlockedDrain& operator=(const BlockedDrain&) = delete;
    ~BlockedDrain() {
        if (stream_ != nullptr) (void)close_reader();
    }
    bool started() const {
        return stream_ != nullptr;
    }
    // Closes the read end, so that the drain's write fails, and waits for it: its exit status.
    int close_reader() {
        FILE* stream = stream_;
        stream_ = nullptr;
#ifdef _WIN32
        (void)stream;
        return -1;
#else
        return testing::exit_status(::pclose(stream));
#endif
    }

  private:
    FILE* stream_ = nullptr;
};

// Another connection holding the write lock for `hold`, from a thread of its own.
class LockHolder {
  public:
    LockHolder(const std::filesystem::path& db_path, std::chrono::milliseconds hold) {
        std::promise<bool> locked;
        auto ready = locked.get_future();
        thread_ = std::thread([db_path, hold, promise = std::move(locked)]() mutable {
            sqlite3* db = nullptr;
            const bool ok =
                sqlite3_open(db_path.string().c_str(), &db) == SQLITE_OK &&
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
            promise.set_value(ok);
            if (ok) std::this_thread::sleep_for(hold);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
        locked_ = ready.get();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { thread_.join(); }
    bool locked() const { return locked_; }

  private:
    std::thread thread_;
    bool locked_ = false;
};

TEST_F(CliDrain, OutputOverTheFileSizeLimitPutsTheMessageBack) {
    if (platform::is_windows()) GTEST_SKIP() << "needs ulimit and the POSIX shell";
    const std::string body(300000, 'b');
    ASSERT_TRUE(spool_message("beta", "", body, veskery()).has_value());
    const auto out = dir / "limited";
    const auto err = dir / "limited.err";
    const std::string command = "ulimit -f 100 && " + tool() + " drain beta >" +
                                testing::quote_arg(out.string()) + " 2>" +
                                testing::quote_arg(err.string());
    const int status = testing::exit_status(std::system(command.c_str()));
    const std::string error = testing::read_bytes(err);
    EXPECT_EQ(status, 1) << error;  // not 153, the signal's status
    // Cut at the limit (100 blocks: 512 bytes each to dash, 1024 to bash).
    EXPECT_GT(std::filesystem::file_size(out), 0u);
    EXPECT_LT(std::filesystem::file_size(out), body.size());
    EXPECT_EQ(error, "vesk: cannot write output: File too large; 1 message put back to pending\n");
    EXPECT_EQ(ok({"count", "beta"}), "1\n");
    const auto drained = ok({"drain", "beta"});
    EXPECT_EQ(drained.size(), body.size() + 1);
    EXPECT_TRUE(drained == body + "\n");
}

TEST_F(CliDrain, PutBackWaitsOutALockHeldEightSecondsWhileTheOutputFails) {
    if (platform::is_windows()) GTEST_SKIP() << "needs popen and a pipe that fills";
    constexpr int MESSAGES = 40;
    send_many(MESSAGES, 4000);  // 160 kB: more than a pipe holds
    const auto err = dir / "drain.err";
    BlockedDrain drain(tool() + " drain beta --json 2>" + testing::quote_arg(err.string()));
    ASSERT_TRUE(drain.started());
    wait_until_handed_out();
    const auto started = Clock::now();
    int status = -1;
    {
        LockHolder holder(veskery() / "beta" / SPOOL_FILE, 8s);
        ASSERT_TRUE(holder.locked());
        status = drain.close_reader();
    }
    const std::string error = testing::read_bytes(err);
    EXPECT_EQ(status, 1) << error;
    EXPECT_GE(Clock::now() - started, 7s) << "the put-back did not wait for the lock";
    EXPECT_EQ(error, "vesk: cannot write output: Broken pipe; 40 messages put back to pending\n");
    EXPECT_EQ(ok({"count", "beta"}), std::to_string(MESSAGES) + "\n");
    const auto drained = nlohmann::json::parse(ok({"drain", "beta", "--json"}));
    ASSERT_EQ(drained.size(), static_cast<std::size_t>(MESSAGES));
    for (int i = 0; i < MESSAGES; ++i) {
        EXPECT_EQ(drained[static_cast<std::size_t>(i)]["id"], i + 1);
    }
}

TEST_F(CliDrain, APruneBetweenTheHandOutAndAFailedWriteDeletesNothingHandedOut) {
    if (platform::is_windows()) GTEST_SKIP() << "needs popen and a pipe that fills";
    constexpr int MESSAGES = 40;
    send_many(MESSAGES, 4000);
    ok({"send", "gamma", "--", "history"});
    ok({"drain", "gamma"});
    const auto err = dir / "drain.err";
    BlockedDrain drain(tool() + " drain beta 2>" + testing::quote_arg(err.string()));
    ASSERT_TRUE(drain.started());
    wait_until_handed_out();
    // The leased messages are delivered but not history: neither prune takes them.
    EXPECT_EQ(ok({"prune", "beta"}), "0\n");
    EXPECT_EQ(ok({"prune", "--all"}), "beta\t0\ngamma\t1\n(total)\t1\n");
    const int status = drain.close_reader();
    const std::string error = testing::read_bytes(err);
    EXPECT_EQ(status, 1) << error;
    EXPECT_EQ(error, "vesk: cannot write output: Broken pipe; 40 messages put back to pending\n");
    EXPECT_EQ(ok({"count", "beta"}), std::to_string(MESSAGES) + "\n");
}

TEST_F(CliDrain, APerchWithoutASpoolGivesNothingAndCreatesNothing) {
    EXPECT_EQ(ok({"drain", "beta"}), "");
    EXPECT_EQ(ok({"drain", "beta", "--json"}), "[]\n");
    EXPECT_EQ(ok({"drain", "beta", "--one", "--lease", "5"}), "");
    EXPECT_FALSE(std::filesystem::exists(veskery() / "beta"));
}

TEST_F(CliDrain, LeaseLengthMustBeAWholePositiveNumberOfSeconds) {
    ok({"send", "beta", "--", "kept"});
    for (const std::string bad : {"0", "-1", "1.5", "abc", "", "99999999999999999999"}) {
        const auto run = vesk({"drain", "beta", "--lease", bad});
        EXPECT_NE(run.status, 0) << bad;
        EXPECT_EQ(run.out, "") << bad;
        EXPECT_NE(run.err.find("--lease"), std::string::npos) << bad << ": " << run.err;
    }
    EXPECT_EQ(ok({"count", "beta"}), "1\n");
    EXPECT_EQ(ok({"drain", "beta", "--lease", "1"}), "kept\n");
    EXPECT_EQ(ok({"count", "beta"}), "0\n");
}

}  // namespace
}  // namespace vesk
