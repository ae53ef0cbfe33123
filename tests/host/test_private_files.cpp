// What the library creates belongs to its user alone, and what it writes into
// a perch directory is never written through a link planted there.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/hook_idle.hpp"
#include "live/live_files.hpp"
#include "live/wrapper_state.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "platform/atomic_file.hpp"
#include "platform/platform.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "spool/store.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

constexpr fs::perms PRIVATE_FILE = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms PRIVATE_DIRECTORY = fs::perms::owner_all;
constexpr fs::perms SHARED = fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::others_read;  // 0644
constexpr fs::perms SHARED_DIRECTORY =
    SHARED | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;  // 0755

const std::string kLiveRecord =
    R"({"vesk_id":"alpha","started":"2025-01-15 09:03:07 PST","mode":"live","pid":42,)"
    R"("session_id":"sess-uuid-1","state":"live"})";

#ifndef _WIN32
// Sets the process's umask for one test and restores the previous one.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

fs::perms mode_of(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// `root` and everything below it, with whether it is a directory and its mode.
std::map<fs::path, std::pair<bool, fs::perms>> tree(const fs::path& root) {
    std::map<fs::path, std::pair<bool, fs::perms>> found;
    const auto add = [&](const fs::path& path) {
        found[path] = {fs::is_directory(fs::symlink_status(path)), mode_of(path)};
    };
    add(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
    return found;
}
#endif

TEST(PrivateFiles, EverythingCreatedIsTheOwnersAloneWhateverTheUmask) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no mode bits; new files inherit the profile's access rights";
#else
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const ScopedUmask scoped(mask);
        TempDir root;
        // Neither the home nor its parent exists: both are made with parents.
        const fs::path top = root / "top";
        ScopedEnv home("RUQ_HOME", (top / "home").string());
        const fs::path bin = bin_dir();
        const fs::path base = veskery_dir();
        const fs::path perch = base / "alpha";
        const fs::path companion = base / "alpha-psyche";
        const fs::path blocked = perch / "blocked.json";

        // The spool with its directory, database and marker.
        ASSERT_TRUE(spool_message("alpha", "peer", "hello", base).has_value());
        // The record and the state file, each through its temporary.
        ASSERT_TRUE(platform::create_directories(companion).has_value());
        ASSERT_TRUE(replace_file(perch / PERCH_RECORD_FILE, kLiveRecord).has_value());
        ASSERT_TRUE(write_atomic(perch / WRAPPER_STATE_FILE, {"s", 1, 2}).has_value());
        // The sentinel; "ready" is the companion's own file, not the library's.
        testing::write_bytes(companion / COMPANION_READY, "");
        write_more_done_sentinel("alpha");
        fs::remove(companion / COMPANION_READY);
        // A temporary left behind by a rename that failed: its target is a
        // directory that is not empty.
        ASSERT_TRUE(platform::create_directories(blocked / "inside").has_value());
        ASSERT_FALSE(replace_file(blocked, "x").has_value());

        // SQLite's -wal and -shm exist while a connection is open.
        const auto db = open_spool("alpha", base);
        ASSERT_TRUE(db.has_value());
        const std::string spool(SPOOL_FILE);
        const auto found = tree(top);
        for (const fs::path& made :
             {top, top / "home", bin, base, perch, companion, blocked, blocked / "inside",
              temporary_path(blocked), perch / spool, perch / (spool + "-wal"),
              perch / (spool + "-shm"), perch / HAS_MESSAGES_MARKER, perch / PERCH_RECORD_FILE,
              perch / WRAPPER_STATE_FILE, companion / MORE_DONE_SENTINEL}) {
            EXPECT_TRUE(found.contains(made)) << made << " was not made";
        }
        for (const auto& [name, entry] : found) {
            const auto& [directory, mode] = entry;
            EXPECT_EQ(mode, directory ? PRIVATE_DIRECTORY : PRIVATE_FILE) << name;
        }
    }
#endif
}

TEST(PrivateFiles, ExistingFilesAndDirectoriesKeepTheirModes) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no mode bits; new files inherit the profile's access rights";
#else
    const ScopedUmask scoped(022);
    TempDir root;
    const fs::path home = root / "ruq";
    const fs::path perch = home / VESKERY_DIR_NAME / "alpha";
    const fs::path companion = home / VESKERY_DIR_NAME / "alpha-psyche";
    ScopedEnv ruq_home("RUQ_HOME", home.string());
    fs::create_directories(perch);
    fs::create_directories(companion);
    ASSERT_TRUE(spool_message("alpha", "peer", "first", home / VESKERY_DIR_NAME).has_value());
    testing::write_bytes(perch / PERCH_RECORD_FILE, kLiveRecord);
    testing::write_bytes(companion / COMPANION_READY, "");
    testing::write_bytes(companion / MORE_DONE_SENTINEL, "old content");
    // As a user may have set them.
    const std::vector<std::pair<fs::path, fs::perms>> chosen = {
        {home, SHARED_DIRECTORY},
        {home / VESKERY_DIR_NAME, SHARED_DIRECTORY},
        {perch, SHARED_DIRECTORY},
        {companion, SHARED_DIRECTORY},
        {perch / SPOOL_FILE, SHARED},
        {perch / HAS_MESSAGES_MARKER, SHARED},
        {companion / MORE_DONE_SENTINEL, SHARED},
    };
    for (const auto& [path, mode] : chosen) fs::permissions(path, mode);

    ASSERT_TRUE(spool_message("alpha", "peer", "second", veskery_dir()).has_value());
    write_more_done_sentinel("alpha");
    EXPECT_EQ(fs::file_size(companion / MORE_DONE_SENTINEL), 0u);
    for (const auto& [path, mode] : chosen) EXPECT_EQ(mode_of(path), mode) << path;
#endif
}

// A link planted at a file the library writes. `victim` exists with known
// bytes unless `dangling`. Empty when planted, otherwise why it cannot be.
std::string plant_link(const fs::path& at, const fs::path& victim, bool dangling) {
    if (!dangling) testing::write_bytes(victim, "victim bytes");
    std::error_code ec;
    fs::create_symlink(victim, at, ec);
    return ec ? "no symbolic links here: " + ec.message() : std::string();
}

void expect_untouched(const fs::path& victim, bool dangling) {
    if (dangling) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "the link's target was made";
    } else {
        EXPECT_EQ(testing::read_bytes(victim), "victim bytes");
    }
}

TEST(LinkSafeWrites, EnqueueReplacesALinkAtTheMarker) {
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        TempDir home;
        ScopedEnv ruq_home("RUQ_HOME", home.path().string());
        const fs::path perch = veskery_dir() / "alpha";
        fs::create_directories(perch);
        const fs::path victim = home / "victim";
        if (const auto why = plant_link(perch / HAS_MESSAGES_MARKER, victim, dangling);
            !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(spool_message("alpha", "peer", "hello", veskery_dir()).has_value());
        expect_untouched(victim, dangling);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(perch / HAS_MESSAGES_MARKER)));
        EXPECT_EQ(fs::file_size(perch / HAS_MESSAGES_MARKER), 0u);
        EXPECT_EQ(pending_count("alpha", veskery_dir()), 1);
    }
}

TEST(LinkSafeWrites, ReplacingTheRecordNeverWritesThroughALink) {
    // A link at the temporary, or at the record itself.
    for (const bool at_temporary : {true, false}) {
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE(std::string(at_temporary ? "temporary" : "record") +
                         (dangling ? ", dangling link" : ", link to a file"));
            TempDir dir;
            const fs::path record = dir / PERCH_RECORD_FILE;
            const fs::path link = at_temporary ? temporary_path(record) : record;
            const fs::path victim = dir / "victim";
            if (const auto why = plant_link(link, victim, dangling); !why.empty()) {
                GTEST_SKIP() << why;
            }
            ASSERT_TRUE(replace_file(record, kLiveRecord).has_value());
            expect_untouched(victim, dangling);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
            EXPECT_EQ(testing::read_bytes(record), kLiveRecord);
            EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_path(record))));
        }
    }
}

// A hostile local process plants links at the temporary again and again while
// the record is replaced, so that some land between the removal of whatever
// was there and the creation of the new temporary. The replace may fail then,
// but it never writes through the link: the linked file keeps its bytes.
TEST(LinkSafeWrites, LinksPlantedWhileTheRecordIsReplacedAreNeverWrittenThrough) {
    using namespace std::chrono_literals;
    TempDir dir;
    const fs::path record = dir / PERCH_RECORD_FILE;
    const fs::path temporary = temporary_path(record);
    const fs::path victim = dir / "victim";
    testing::write_bytes(victim, "victim bytes");
    std::error_code ec;
    fs::create_hard_link(victim, dir / "probe", ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    fs::remove(dir / "probe");

    std::atomic<bool> done{false};
    std::atomic<int> planted{0};
    std::thread planter([&] {
        // A hard link reaches the victim's bytes through any open; a symbolic
        // link only through an open that follows it.
        for (int i = 0; !done.load(); ++i) {
            std::error_code error;
            if (i % 4 == 3) {
                fs::create_symlink(victim, temporary, error);
            } else {
                fs::create_hard_link(victim, temporary, error);
            }
            if (!error) ++planted;
        }
    });
    int replaced = 0;
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
        if (replace_file(record, kLiveRecord)) ++replaced;
    }
    done = true;
    planter.join();

    EXPECT_EQ(testing::read_bytes(victim), "victim bytes") << "written through a planted link";
    EXPECT_GT(planted.load(), 0);
    EXPECT_GT(replaced, 0);
    // Whatever the last replace met, the record is never a link to the victim.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(record)));
    if (fs::exists(record)) {
        EXPECT_FALSE(fs::equivalent(record, victim));
    }
}

}  // namespace
}  // namespace vesk
