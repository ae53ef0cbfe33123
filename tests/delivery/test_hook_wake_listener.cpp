// While a wake hook's waiter serves a perch (holds its wake lock), the pane
// listener types nothing for it: the mail stays for the waiter. Once the
// waiter is gone, the listener delivers as before. Runs on every system.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "delivery/listener.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "support/fixtures.hpp"
#include "support/model_pane.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::ModelClock;
using testing::ModelPane;
using testing::ModelQuirks;
using testing::ScopedEnv;
using testing::TempDir;

TEST(HookWakeListener, TheListenerTypesNothingWhileAWaiterServes) {
    TempDir dir;
    ScopedEnv wrapper{"VESK_UNDER_WRAPPER", std::nullopt};
    ModelClock clock;
    std::ostringstream notes;
    ASSERT_TRUE(spool_message_with("beta", "alpha", "for the waiter", {}, dir.path()));
    // The waiter's lock, held as a waiter holds it (a lock of its own file).
    auto taken = platform::ProcessLock::try_acquire(dir / "beta" / WAKE_LOCK_FILE);
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    std::optional<platform::ProcessLock> waiter = std::move(**taken);

    auto options = testing::model_listener_options("beta", dir.path());
    options.retry_pause = milliseconds(10);
    ModelPane pane(clock, ModelQuirks{});
    int looks = 0;
    const ListenerControl control{
        .stop_requested =
            [&] {
                if (++looks == 30) {
                    // Nothing typed, nothing taken while the waiter served.
                    EXPECT_TRUE(pane.draft().empty());
                    EXPECT_TRUE(pane.submitted().empty());
                    EXPECT_EQ(pending_count("beta", dir.path()).value_or(-1), 1);
                    waiter.reset();
                }
                return !pane.submitted().empty() || looks > 400;
            },
        .may_deliver = {}};
    EXPECT_EQ(run_listener(options, pane, clock, notes, control), (ListenerExit{0, ""}));
    ASSERT_GE(looks, 30);
    ASSERT_EQ(pane.submitted().size(), 1u);
    EXPECT_EQ(pane.submitted().front(), "--- [INCOMING] message from alpha ---\nfor the waiter");
    EXPECT_NE(notes.str().find("the wake hook serves the perch"), std::string::npos) << notes.str();
}

}  // namespace
}  // namespace vesk
