/*
 * Checks when the idle hook leaves its sentinel file in a companion's directory and when it must
 * leave nothing. The fixture builds a state in which every condition holds: guard variable unset,
 * a live perch record with a session, and a ready companion. Each fixture test then changes part
 * of that state, calls write_more_done_sentinel and looks at the files, as the tests get no result
 * from the call itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "host/hook_idle.hpp"
#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Splices both values in without JSON escaping. That lets a test put an invalid byte such as \xff
// into the record, but a quote or backslash in an argument would break the JSON.
std::string record(std::string_view state, std::string_view session) {
    std::string text = R"({"vesk_id":"alpha","started":"2025-01-15 09:03:07 PST","mode":"live",)";
    text.append(R"("pid":42,"session_id":")").append(session).append(R"(","state":")");
    text.append(state).append(R"("})");
    return text;
}

// A home directory with the perch "alpha" live on session "sess-uuid-1" and
// its companion "alpha-psyche" ready.
class IdleHookTest : public ::testing::Test {
  protected:
    // The members are initialized before this body runs, so RUQ_HOME is already set and both paths
    // are ready to use.
    IdleHookTest() {
        fs::create_directories(perch_);
        fs::create_directories(companion_);
        testing::write_bytes(perch_ / PERCH_RECORD_FILE, record("live", "sess-uuid-1"));
        testing::write_bytes(companion_ / COMPANION_READY, "");
    }

    fs::path sentinel() const { return companion_ / MORE_DONE_SENTINEL; }

    // Must stay the first member: the initializers of ruq_home_, perch_ and companion_ call
    // home_.path(), and members are initialized in the order of their declaration.
    testing::TempDir home_;
    testing::ScopedEnv ruq_home_{"RUQ_HOME", home_.path().string()};
    // Unset for each test, so that a value inherited from the environment of the test run cannot
    // suppress the sentinel.
    testing::ScopedEnv guard_{VESK_ECHO_COMMUNE, std::nullopt};
    fs::path perch_ = home_.path() / VESKERY_DIR_NAME / "alpha";
    fs::path companion_ = home_.path() / VESKERY_DIR_NAME / "alpha-psyche";
};

// companion_id checks nothing: an id that already has the suffix gets a second one, and an empty
// id gives the bare suffix. Refusing bad ids is left to write_more_done_sentinel, tested at the
// end.
TEST(CompanionId, AppendsTheSuffixUnchanged) {
    EXPECT_EQ(companion_id("alpha"), "alpha-psyche");
    EXPECT_EQ(companion_id("alpha-psyche"), "alpha-psyche-psyche");
    EXPECT_EQ(companion_id(""), "-psyche");
}

TEST_F(IdleHookTest, WritesAnEmptySentinelIntoTheCompanionOnly) {
    write_more_done_sentinel("alpha");
    ASSERT_TRUE(fs::exists(sentinel()));
    EXPECT_EQ(fs::file_size(sentinel()), 0u);
    EXPECT_FALSE(fs::exists(perch_ / MORE_DONE_SENTINEL));
    // The record and the readiness marker are only read.
    EXPECT_EQ(testing::read_bytes(perch_ / PERCH_RECORD_FILE), record("live", "sess-uuid-1"));
}

TEST_F(IdleHookTest, EmptyOrNonUnicodeGuardCountsAsUnset) {
    for (const char* value : {"", "\xff\xfe"}) {
        // Clears the sentinel of the previous value, which would otherwise satisfy the check for
        // the next one. Removing a file that is not there is no error, so the first pass is fine
        // too.
        fs::remove(sentinel());
        testing::ScopedEnv guard(VESK_ECHO_COMMUNE, value);
        write_more_done_sentinel("alpha");
        EXPECT_TRUE(fs::exists(sentinel())) << '"' << value << '"';
    }
}

// Readiness is the existence of the entry with links followed, whatever its type: a directory
// counts, and so does a link, as long as its target exists.
TEST_F(IdleHookTest, ReadyMayBeADirectoryOrALink) {
    fs::remove(companion_ / COMPANION_READY);
    fs::create_directory(companion_ / COMPANION_READY);
    write_more_done_sentinel("alpha");
    EXPECT_TRUE(fs::exists(sentinel()));

    fs::remove(sentinel());
    fs::remove(companion_ / COMPANION_READY);
    testing::write_bytes(home_ / "elsewhere", "ok");
    std::error_code ec;
    // The error_code overload keeps a system that refuses symbolic links from failing the test by
    // an exception; the directory half has been checked by then.
    fs::create_symlink(home_ / "elsewhere", companion_ / COMPANION_READY, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    write_more_done_sentinel("alpha");
    EXPECT_TRUE(fs::exists(sentinel()));

    // A link whose target is gone is no readiness marker.
    fs::remove(sentinel());
    fs::remove(home_ / "elsewhere");
    write_more_done_sentinel("alpha");
    EXPECT_FALSE(fs::exists(sentinel()));
}

TEST_F(IdleHookTest, ExistingSentinelIsTruncatedInPlace) {
    testing::write_bytes(sentinel(), "left over");
    const auto before = platform::metadata(sentinel());
    ASSERT_TRUE(before);
    // Puts time between the two writes, so that a file deleted and created again would show a
    // later birth time instead of possibly the same one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    write_more_done_sentinel("alpha");
    const auto after = platform::metadata(sentinel());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size, 0u);
    // Not deleted and created again: the creation time, and with it the
    // sentinel's age, is kept.
    EXPECT_EQ(after->birth_time, before->birth_time);
}

// A link planted at the sentinel is replaced by a new empty sentinel; the
// file it points at (or, dangling, the place it names) stays as it was.
TEST_F(IdleHookTest, LinkAtTheSentinelIsReplacedAndItsTargetKept) {
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        const fs::path victim = home_ / (dangling ? "nowhere" : "victim");
        if (!dangling) testing::write_bytes(victim, "victim bytes");
        // Removes the entry itself and not what a link points at. In the second pass this is the
        // regular sentinel left by the first.
        fs::remove(sentinel());
        std::error_code ec;
        fs::create_symlink(victim, sentinel(), ec);
        if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
        write_more_done_sentinel("alpha");
        // symlink_status looks at the entry without following it. Plain
        // is_regular_file(sentinel()) would also accept the old link to the victim file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sentinel())));
        EXPECT_EQ(fs::file_size(sentinel()), 0u);
        if (dangling) {
            // Fails if the write went through the dangling link and created the file it names.
            EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
        } else {
            EXPECT_EQ(testing::read_bytes(victim), "victim bytes");
        }
    }
}

// Every unmet condition ends the call without a sentinel and, when the
// companion has no directory, without creating one.
TEST_F(IdleHookTest, UnmetConditionsWriteNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> info;  // nothing: no info.json
        std::optional<std::string> guard;
        bool ready = true;
    };
    const std::string live = record("live", "sess-uuid-1");
    // Each row breaks one condition. "0" and "false" block like "1", since the guard's value is
    // not interpreted; the state must match "live" in exact case; and "other object" has a live
    // state and a session but lacks the record's other members.
    const Case cases[] = {
        {"guard 1", live, "1"},
        {"guard 0", live, "0"},
        {"guard false", live, "false"},
        {"state listener", record("listener", "sess-uuid-1"), std::nullopt},
        {"state capsule", record("capsule", "sess-uuid-1"), std::nullopt},
        {"state Live", record("Live", "sess-uuid-1"), std::nullopt},
        {"empty session", record("live", ""), std::nullopt},
        {"no ready", live, std::nullopt, false},
        {"no info.json", std::nullopt, std::nullopt},
        {"not json", std::string("not a perch record"), std::nullopt},
        {"empty file", std::string(), std::nullopt},
        {"other object", std::string(R"({"state":"live","session_id":"s"})"), std::nullopt},
        {"second document", live + live, std::nullopt},
        {"not utf-8", record("live", "sess-\xff"), std::nullopt},
    };
    // Each case runs twice: first with the companion directory present, to show that no sentinel
    // appears, then with it removed, to show that the call does not create it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv guard(VESK_ECHO_COMMUNE, c.guard);
        fs::remove(perch_ / PERCH_RECORD_FILE);
        if (c.info) testing::write_bytes(perch_ / PERCH_RECORD_FILE, *c.info);

        fs::remove_all(companion_);
        fs::create_directories(companion_);
        if (c.ready) testing::write_bytes(companion_ / COMPANION_READY, "");
        write_more_done_sentinel("alpha");
        EXPECT_FALSE(fs::exists(sentinel()));

        fs::remove_all(companion_);
        write_more_done_sentinel("alpha");
        EXPECT_FALSE(fs::exists(companion_));
    }
}

TEST_F(IdleHookTest, MissingPerchDirectoryIsQuiet) {
    fs::remove_all(perch_);
    fs::remove_all(companion_);
    write_more_done_sentinel("alpha");
    EXPECT_FALSE(fs::exists(perch_));
    EXPECT_FALSE(fs::exists(companion_));
    // Only the veskery directory exists below the home.
    EXPECT_TRUE(fs::is_directory(home_ / VESKERY_DIR_NAME));
    // Empty, so no temporary or lock file was left behind either.
    EXPECT_TRUE(fs::is_empty(home_ / VESKERY_DIR_NAME));
}

TEST_F(IdleHookTest, IdsThatAreNotOnePathComponentAreRefused) {
    // A live record and a ready companion that an id escaping the veskery
    // directory would reach.
    fs::create_directories(home_ / "evil");
    fs::create_directories(home_ / "evil-psyche");
    testing::write_bytes(home_ / "evil" / PERCH_RECORD_FILE, record("live", "s"));
    testing::write_bytes(home_ / "evil-psyche" / COMPANION_READY, "");
    // With "../evil" the paths would resolve to the live record and ready companion set up above.
    // "alpha/../alpha" leads back to the fixture's own valid perch, so only a check of the id's
    // form can refuse it. A backslash separates components on Windows.
    for (const char* id : {"../evil", "..", ".", "", "alpha/../alpha", "a\\b"}) {
        write_more_done_sentinel(id);
        EXPECT_FALSE(fs::exists(home_ / "evil-psyche" / MORE_DONE_SENTINEL)) << id;
        EXPECT_FALSE(fs::exists(sentinel())) << id;
    }
    // These three are the names companion_id gives for "..", "." and the empty id.
    EXPECT_FALSE(fs::exists(home_ / VESKERY_DIR_NAME / "..-psyche"));
    EXPECT_FALSE(fs::exists(home_ / VESKERY_DIR_NAME / ".-psyche"));
    EXPECT_FALSE(fs::exists(home_ / VESKERY_DIR_NAME / "-psyche"));
}

}  // namespace
}  // namespace vesk
