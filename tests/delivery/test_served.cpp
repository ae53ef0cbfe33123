// Whether a listener serves a perch, told from its lock, not from the record.
#include <gtest/gtest.h>

#include "perch/file_names.hpp"
#include "perch/serving.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using testing::TempDir;

TEST(Served, OnlyWhileTheLockIsHeld) {
    TempDir dir;
    const auto lock_path = dir / "beta" / LISTENER_LOCK_FILE;
    EXPECT_FALSE(listener_serves("beta", dir.path()));           // nothing there
    EXPECT_FALSE(platform::metadata(dir / "beta").has_value());  // and nothing created
    ASSERT_TRUE(platform::create_directories(dir / "beta").has_value());
    testing::write_bytes(dir / "beta" / PERCH_RECORD_FILE,
                         R"({"vesk_id":"beta","started":"x","mode":"listener","pid":1,)"
                         R"("session_id":"","state":"listener"})");
    {
        auto held = platform::ProcessLock::try_acquire(lock_path);
        ASSERT_TRUE(held.has_value() && held->has_value());
        EXPECT_TRUE(listener_serves("beta", dir.path()));
        EXPECT_FALSE(listener_gone("beta", dir.path()));
        EXPECT_TRUE(listener_serves("beta", dir.path()));  // a look does not take it away
    }
    // The holder ended: the file stays, the lock does not.
    EXPECT_FALSE(listener_serves("beta", dir.path()));
    EXPECT_TRUE(listener_gone("beta", dir.path()));
    testing::write_bytes(dir / "beta" / PERCH_RECORD_FILE,
                         R"({"vesk_id":"beta","started":"x","mode":"live","pid":1,)"
                         R"("session_id":"","state":"live"})");
    EXPECT_FALSE(listener_gone("beta", dir.path()));  // not a listener's record
}

}  // namespace
}  // namespace vesk
