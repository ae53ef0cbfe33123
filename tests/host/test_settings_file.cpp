/*
 * Exercises update_settings_file, which reads a JSON document, passes it to a transform and writes
 * back what the transform returns. Most tests use add_ours directly; some wrap it in a lambda that
 * changes the file during the first call, which forces the update to start over from the newer
 * content. Results are judged by the returned SettingsChange or error, by the exact bytes on disk
 * and, in many tests, by a listing of the directory that would reveal a leftover temporary. Where
 * the update fails, the existing document or link has to stay as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "host/settings_file.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Adds the member "ours": true unless it is there.
std::optional<ordered_json> add_ours(const ordered_json& current) {
    // An empty result means that there is nothing to write, and the update then reports Unchanged.
    // The check also matters because one update may call the transform more than once.
    if (current.contains("ours")) return std::nullopt;
    ordered_json updated = current;
    updated["ours"] = true;
    return updated;
}

// What another writer does: the whole document through a rename.
void rewrite(const fs::path& path, std::string_view bytes) {
    // The += changes its left operand, so it works on a temporary copy of the path and gives
    // settings.json.other in the same directory. The rename then replaces the document in one step
    // and leaves no extra name for entries() to find.
    testing::write_bytes(fs::path(path) += ".other", bytes);
    fs::rename(fs::path(path) += ".other", path);
}

class SettingsFileTest : public ::testing::Test {
  protected:
    // The names in the document's directory: no temporary may stay behind.
    std::vector<std::string> entries() const {
        // Directory order is unspecified, which does not matter as long as the expected list has a
        // single name. The iterator throws if .claude does not exist.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path() / ".claude")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    testing::TempDir dir_;
    // The .claude directory is not created here: tests that start from a document make it
    // themselves, and the others leave that to the update or to the transform.
    fs::path path_ = dir_ / ".claude" / "settings.json";
};

TEST_F(SettingsFileTest, MissingDocumentIsCreatedWithTheTransformOfAnEmptyObject) {
    const auto done = update_settings_file(path_, add_ours);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, SettingsChange::Created);
    EXPECT_EQ(testing::read_bytes(path_), "{\n  \"ours\": true\n}\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
    // A new document is readable and writable by its owner alone. The check is left out on
    // Windows, where these permission bits do not map to real ones.
    if (!platform::is_windows()) {
        EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(SettingsFileTest, ChangedDocumentKeepsOrderModeAndItsFinalLineEnd) {
    fs::create_directories(path_.parent_path());
    // Compact, with no final line feed: written back indented, still without one.
    testing::write_bytes(path_, R"({"z":1,"a":{"y":[1,2],"b":"x"}})");
    // Group read differs from the owner-only mode of a newly created document, so finding it
    // afterwards proves that the mode was carried over from the old file.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto done = update_settings_file(path_, add_ours);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, SettingsChange::Written);
    EXPECT_EQ(testing::read_bytes(path_),
              "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": [\n      1,\n      2\n    ],\n    \"b\": "
              "\"x\"\n  },\n  \"ours\": true\n}");
    if (!platform::is_windows()) {
        EXPECT_EQ(fs::status(path_).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFileTest, DocumentNeedingNoChangeIsNotTouched) {
    fs::create_directories(path_.parent_path());
    // The odd spacing differs from the indented form the update writes, so even a rewrite with
    // equal content would show in the bytes.
    testing::write_bytes(path_, "{ \"ours\" : true }");
    const auto before = fs::last_write_time(path_);
    // Without the pause, a needless write could fall within the same timestamp step and leave the
    // modification time looking unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto done = update_settings_file(path_, add_ours);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, SettingsChange::Unchanged);
    EXPECT_EQ(testing::read_bytes(path_), "{ \"ours\" : true }");
    EXPECT_EQ(fs::last_write_time(path_), before);
}

TEST_F(SettingsFileTest, DocumentThatIsNotAnObjectIsLeftAsItIs) {
    struct Case {
        const char* bytes;
        const char* reason;
    };
    // An empty file is an error and not a missing document: it is reported as "is not JSON" and
    // stays empty, whereas a missing file would be created.
    for (const auto& c : {Case{"{\"a\": ", "is not JSON"}, Case{"[1, 2]", "is not a JSON object"},
                          Case{"", "is not JSON"}, Case{"\"text\"", "is not a JSON object"}}) {
        fs::create_directories(path_.parent_path());
        testing::write_bytes(path_, c.bytes);
        const auto done = update_settings_file(path_, add_ours);
        ASSERT_FALSE(done.has_value()) << c.bytes;
        EXPECT_NE(done.error().find(path_.string()), std::string::npos) << done.error();
        EXPECT_NE(done.error().find(c.reason), std::string::npos) << done.error();
        EXPECT_EQ(testing::read_bytes(path_), c.bytes);
        EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
    }
}

TEST_F(SettingsFileTest, ChangeByAnotherWriterBetweenReadAndWriteIsKept) {
    fs::create_directories(path_.parent_path());
    testing::write_bytes(path_, "{\"first\": 1}\n");
    int calls = 0;
    // The first call receives only "first", and its result is out of date by the time it returns
    // because "host" is now on disk. Writing it would lose that member, so the update has to
    // notice the change, read again and call the transform a second time with both members.
    const auto done = update_settings_file(path_, [&](const ordered_json& current) {
        // The host writes its own member while ours is being computed.
        if (calls++ == 0) rewrite(path_, "{\"first\": 1, \"host\": 2}\n");
        return add_ours(current);
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    // Two calls exactly: only the first one interferes, so the second result can be written.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(testing::read_bytes(path_),
              "{\n  \"first\": 1,\n  \"host\": 2,\n  \"ours\": true\n}\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFileTest, GarbageAnotherWriterPutsInMeanwhileIsLeftAndReported) {
    fs::create_directories(path_.parent_path());
    testing::write_bytes(path_, "{}");
    int calls = 0;
    const auto done = update_settings_file(path_, [&](const ordered_json& current) {
        // The first read was a valid empty object, so the failure can only come from reading
        // again. The result computed from the old content must not replace the new bytes.
        if (calls++ == 0) rewrite(path_, "not json");
        return add_ours(current);
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find("is not JSON"), std::string::npos) << done.error();
    EXPECT_EQ(testing::read_bytes(path_), "not json");
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFileTest, DocumentCaughtHalfWrittenIsReadAgain) {
    // Another writer rewrites the file in place and is caught halfway: the
    // update looks again a moment later and works on the whole document.
    fs::create_directories(path_.parent_path());
    testing::write_bytes(path_, "{\"first\": ");
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        testing::write_bytes(path_, "{\"first\": 1}\n");
    });
    const auto done = update_settings_file(path_, add_ours);
    // The join has to come before the assertion: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the program.
    writer.join();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(testing::read_bytes(path_), "{\n  \"first\": 1,\n  \"ours\": true\n}\n");
}

TEST_F(SettingsFileTest, DanglingLinkIsAnErrorAndStaysALink) {
    fs::create_directories(path_.parent_path());
    std::error_code ec;
    // The parent of the target is missing as well. The error_code form is used because some
    // systems do not let ordinary users create links, and then the test is skipped instead of
    // failing.
    fs::create_symlink(dir_ / "gone" / "settings.json", path_, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    // A link to nothing is not treated as a missing document: neither the target nor its directory
    // is created, and the link is not replaced by a file.
    const auto done = update_settings_file(path_, add_ours);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find(path_.string()), std::string::npos) << done.error();
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(SettingsFileTest, DocumentCreatedMeanwhileIsWorkedOn) {
    int calls = 0;
    const auto done = update_settings_file(path_, [&](const ordered_json& current) {
        // The first call gets an empty object because there is no file yet. The host's document
        // then appears, and the second call works on that. The result has no final line feed
        // because the host's document has none, whereas a document created by the update ends with
        // one.
        if (calls++ == 0) {
            fs::create_directories(path_.parent_path());
            rewrite(path_, "{\"host\": 2}");
        }
        return add_ours(current);
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(testing::read_bytes(path_), "{\n  \"host\": 2,\n  \"ours\": true\n}");
}

TEST_F(SettingsFileTest, LinkedDocumentIsUpdatedWhereTheLinkPoints) {
    fs::create_directories(path_.parent_path());
    // The real file lies outside .claude, so the update has to follow the link to reach it.
    // Renaming a new file over path_ itself would turn the link into an ordinary file.
    const auto real = dir_ / "dotfiles-settings.json";
    testing::write_bytes(real, "{}\n");
    std::error_code ec;
    fs::create_symlink(real, path_, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const auto done = update_settings_file(path_, add_ours);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(testing::read_bytes(real), "{\n  \"ours\": true\n}\n");
}

TEST_F(SettingsFileTest, DocumentNestedTooDeeplyIsLeftAsItIs) {
    fs::create_directories(path_.parent_path());
    // Well-formed JSON, 601 levels deep: one object around 600 arrays. The brackets balance, so
    // the refusal is not about syntax.
    const std::string deep = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}";
    testing::write_bytes(path_, deep);
    const auto done = update_settings_file(path_, add_ours);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(testing::read_bytes(path_), deep);
}

}  // namespace
}  // namespace vesk
