/*
 * Tests the small JSON file that hands a wrapper's state over to its successor. write_atomic
 * writes the state to a temporary path beside the target and renames it into place;
 * load_and_delete parses the file and removes it, so a state is used at most once. The tests pin
 * the exact bytes written, the forms accepted when reading, and what is left on disk after each
 * kind of failure. Each fixture test works in its own directory, so it can compare the full list
 * of entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "live/live_files.hpp"
#include "live/wrapper_state.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which does not look inside an
// unnamed namespace. That is why it stands in vesk itself, between the two unnamed blocks; moved
// into one of them, failures would no longer print the fields.
void PrintTo(const WrapperHandoffState& state, std::ostream* out) {
    *out << "{\"" << state.session_uuid << "\", " << state.gen << ", "
         << state.last_fresh_launch_epoch << "}";
}

namespace {

// A fresh empty directory, removed with everything in it afterwards.
class WrapperStateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<unsigned> counter{0};
        // The random number keeps test processes running at the same time apart, and the counter
        // keeps the tests within one process apart.
        dir_ = fs::temp_directory_path() /
               ("vesk-wrapper-state-" + std::to_string(std::random_device{}()) + "-" +
                std::to_string(counter++));
        fs::create_directories(dir_);
        path_ = dir_ / WRAPPER_STATE_FILE;
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed cleanup cannot turn a passed
        // test into a failed one.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator gives its entries in no specified order, so they are sorted before
        // they are compared with an expected list.
        std::sort(names.begin(), names.end());
        return names;
    }

    void put(const fs::path& path, std::string_view bytes) const {
        // A fatal assertion returns only from this helper. The failure is recorded, but the
        // calling test carries on.
        ASSERT_TRUE(platform::write_file(path, bytes).has_value());
    }

    std::string bytes_of(const fs::path& path) const {
        auto text = platform::read_text_file(path);
        // ASSERT_TRUE needs a function returning void, so this method uses EXPECT_TRUE and gives
        // an empty string when the read fails.
        EXPECT_TRUE(text.has_value()) << path;
        return text.value_or("");
    }

    fs::path dir_;
    fs::path path_;
};

// The exact text for {"abc-123", 42, 1714000000}: two-space indentation, keys in this order and no
// newline at the end. It is also used as known-good content by the tests below.
constexpr std::string_view EXAMPLE =
    "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": "
    "1714000000\n}";

TEST_F(WrapperStateFile, WritesTheLayoutByteForByte) {
    struct Case {
        WrapperHandoffState state;
        std::string bytes;
    };
    const std::vector<Case> table = {
        {{"abc-123", 42, 1714000000}, std::string(EXAMPLE)},
        {{"x", 0, -5},
         "{\n  \"session_uuid\": \"x\",\n  \"gen\": 0,\n  \"last_fresh_launch_epoch\": -5\n}"},
        {{"", std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::int64_t>::min()},
         "{\n  \"session_uuid\": \"\",\n  \"gen\": 4294967295,\n  \"last_fresh_launch_epoch\": "
         "-9223372036854775808\n}"},
        {{std::string("\x01\x1f\x08\x09\x0a\x0c\x0d\x0b\"\\/\x7f", 12), 1,
          std::numeric_limits<std::int64_t>::max()},
         "{\n  \"session_uuid\": \"\\u0001\\u001f\\b\\t\\n\\f\\r\\u000b\\\"\\\\/\x7f\",\n  "
         "\"gen\": 1,\n  \"last_fresh_launch_epoch\": 9223372036854775807\n}"},
        {{std::string("nul\0!", 5), 2, 3},
         "{\n  \"session_uuid\": \"nul\\u0000!\",\n  \"gen\": 2,\n  \"last_fresh_launch_epoch\": "
         "3\n}"},
        {{"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\xa6\x80", 7, 8},
         "{\n  \"session_uuid\": \"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\xa6\x80\",\n  \"gen\": 7,\n  "
         "\"last_fresh_launch_epoch\": 8\n}"},
    };
    for (const auto& [state, bytes] : table) {
        ASSERT_TRUE(write_atomic(path_, state).has_value());
        EXPECT_EQ(bytes_of(path_), bytes);
        // Reading back proves that the escapes are undone exactly, and it also clears the path for
        // the next row.
        EXPECT_EQ(load_and_delete(path_), state);
        EXPECT_FALSE(fs::exists(path_));
    }
}

TEST_F(WrapperStateFile, RoundTripConsumesOnce) {
    const WrapperHandoffState state{"abc-123", 42, 1714000000};
    ASSERT_TRUE(write_atomic(path_, state).has_value());
    EXPECT_EQ(entries(), std::vector<std::string>{"wrapper-state.json"});
    EXPECT_EQ(load_and_delete(path_), state);
    EXPECT_TRUE(entries().empty());
    // The second read finds no file and returns nothing, so a caller cannot tell from the result
    // alone whether a state was already consumed or never written.
    EXPECT_EQ(load_and_delete(path_), std::nullopt);
    EXPECT_TRUE(entries().empty());
}

TEST_F(WrapperStateFile, WriteLeavesNoTemporaryFile) {
    ASSERT_TRUE(write_atomic(path_, {"x", 0, 0}).has_value());
    EXPECT_FALSE(fs::exists(dir_ / "wrapper-state.json.tmp"));
    EXPECT_TRUE(fs::exists(path_));
}

TEST_F(WrapperStateFile, OverwriteReplacesTheWholeFile) {
    // The old content is not valid JSON, which must not matter: writing replaces the file without
    // parsing it. The 300-character id followed by a one-character id shows that no tail of a
    // longer text survives.
    put(path_, std::string(4096, 'z'));
    ASSERT_TRUE(write_atomic(path_, {std::string(300, 'a'), 9, 9}).has_value());
    ASSERT_TRUE(write_atomic(path_, {"b", 1, 2}).has_value());
    EXPECT_EQ(bytes_of(path_),
              "{\n  \"session_uuid\": \"b\",\n  \"gen\": 1,\n  \"last_fresh_launch_epoch\": 2\n}");
    // A stale temporary file from an interrupted writer is replaced too.
    put(dir_ / "wrapper-state.json.tmp", std::string(4096, 'y'));
    ASSERT_TRUE(write_atomic(path_, {"c", 3, 4}).has_value());
    EXPECT_EQ(entries(), std::vector<std::string>{"wrapper-state.json"});
    EXPECT_EQ(load_and_delete(path_), (WrapperHandoffState{"c", 3, 4}));
}

TEST_F(WrapperStateFile, WriteReportsTheFailingStep) {
    // The temporary file cannot be created: its directory is missing.
    const auto missing = write_atomic(dir_ / "absent" / WRAPPER_STATE_FILE, {"x", 0, 0});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    // The rename cannot replace a non-empty directory; the temporary file stays.
    fs::create_directories(path_ / "inside");
    const auto blocked = write_atomic(path_, {"x", 0, 0});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(fs::exists(dir_ / "wrapper-state.json.tmp"));
    EXPECT_TRUE(fs::is_directory(path_ / "inside"));
}

// The byte 0xff never occurs in UTF-8. The text is refused before anything on disk is touched: the
// earlier state keeps its bytes and no temporary file appears, unlike after a failed rename.
TEST_F(WrapperStateFile, TextThatIsNotUtf8IsNotWritten) {
    put(path_, EXAMPLE);
    const auto written = write_atomic(path_, {"bad\xff", 1, 1});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::errc::illegal_byte_sequence);
    EXPECT_EQ(bytes_of(path_), EXAMPLE);
    EXPECT_FALSE(fs::exists(dir_ / "wrapper-state.json.tmp"));
}

TEST_F(WrapperStateFile, ReadingRules) {
    struct Case {
        std::string text;
        std::optional<WrapperHandoffState> expected;  // nothing: malformed
    };
    // The arguments are raw JSON, not values, so a text must bring its own quotes. This lets a row
    // put a wrong kind, such as null or 1.0, in the place of a single field.
    const auto doc = [](const std::string& uuid, const std::string& gen, const std::string& epoch) {
        return "{\"session_uuid\":" + uuid + ",\"gen\":" + gen +
               ",\"last_fresh_launch_epoch\":" + epoch + "}";
    };
    const WrapperHandoffState abc{"abc", 1, 2};
    // Known keys may come in any order but only once, while unknown keys may repeat and hold
    // anything that is valid JSON. A bare array is accepted too, read by position as id, gen and
    // epoch, with exactly three elements. Numbers must be written as plain integers: 1.0 and 1e0
    // are refused although they equal 1. For gen, 4294967295 is the last value that fits in 32
    // bits and 4294967296 is refused rather than wrapped; the epoch has the same kind of limits at
    // both ends of 64 bits.
    const std::vector<Case> table = {
        // Accepted forms.
        {std::string(EXAMPLE), WrapperHandoffState{"abc-123", 42, 1714000000}},
        {R"({"last_fresh_launch_epoch":2,"other":"x","gen":1,"session_uuid":"abc"})", abc},
        {R"({"x":{"gen":"no","y":[1,{"z":null}]},"session_uuid":"abc","gen":1,)"
         R"("x":[],"last_fresh_launch_epoch":2,"x":true})",
         abc},
        {R"(["abc",1,2])", abc},
        {" \t\r\n" + doc("\"abc\"", "1", "2") + "\n\r\t ", abc},
        {doc(R"("a\"b\\c\/\u00e9\n")", "1", "2"), WrapperHandoffState{"a\"b\\c/\xc3\xa9\n", 1, 2}},
        {doc("\"\"", "0", "0"), WrapperHandoffState{"", 0, 0}},
        {doc("\"abc\"", "4294967295", "9223372036854775807"),
         WrapperHandoffState{"abc", 4294967295u, std::numeric_limits<std::int64_t>::max()}},
        {doc("\"abc\"", "1", "-9223372036854775808"),
         WrapperHandoffState{"abc", 1, std::numeric_limits<std::int64_t>::min()}},
        // Ignored keys may hold any JSON value, even one no number or text can carry.
        {R"({"n":1e400,"session_uuid":"abc","m":-1e400,"gen":1,"s":"\ud800",)"
         R"("last_fresh_launch_epoch":2,"t":"\udc00\ud800"})",
         abc},
        {R"({"\ud800":[1e400,{"gen":"\udbff"}],"session_uuid":"abc","gen":1,)"
         R"("last_fresh_launch_epoch":2,"big":)" +
             std::string(400, '9') + "}",
         abc},
        // Not JSON, or not one object.
        {"not json", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"null", std::nullopt},
        {"\"abc\"", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {R"(["abc",1])", std::nullopt},
        {R"(["abc",1,2,3])", std::nullopt},
        {R"(["abc",1,[2]])", std::nullopt},
        {doc("\"abc\"", "1", "2").substr(1), std::nullopt},
        // Only plain whitespace around the value.
        {"\xEF\xBB\xBF" + doc("\"abc\"", "1", "2"), std::nullopt},
        {doc("\"abc\"", "1", "2") + "\f", std::nullopt},
        {"\v" + doc("\"abc\"", "1", "2"), std::nullopt},
        {doc("\"abc\"", "1", "2") + "x", std::nullopt},
        {doc("\"abc\"", "1", "2") + doc("\"abc\"", "1", "2"), std::nullopt},
        {doc("\"abc\"", "1", "2") + std::string(1, '\0'), std::nullopt},
        // Keys: all required, exact, once each.
        {R"({"session_uuid":"abc","last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"abc","gen":1})", std::nullopt},
        {R"({"gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"abc","Gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"abc","gen":1,"gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"abc","gen":1,"last_fresh_launch_epoch":2,"session_uuid":"abc"})",
         std::nullopt},
        // Value kinds and ranges.
        {doc("null", "1", "2"), std::nullopt},
        {doc("5", "1", "2"), std::nullopt},
        {doc("[\"abc\"]", "1", "2"), std::nullopt},
        {doc("\"abc\"", "-1", "2"), std::nullopt},
        {doc("\"abc\"", "4294967296", "2"), std::nullopt},
        {doc("\"abc\"", "1.0", "2"), std::nullopt},
        {doc("\"abc\"", "1e0", "2"), std::nullopt},
        {doc("\"abc\"", "\"1\"", "2"), std::nullopt},
        {doc("\"abc\"", "null", "2"), std::nullopt},
        {doc("\"abc\"", "true", "2"), std::nullopt},
        {doc("\"abc\"", "1", "9223372036854775808"), std::nullopt},
        {doc("\"abc\"", "1", "-9223372036854775809"), std::nullopt},
        {doc("\"abc\"", "1", "2.5"), std::nullopt},
        {doc("\"abc\"", "1", "2E3"), std::nullopt},
        {doc("\"abc\"", "1", "\"2\""), std::nullopt},
        {doc("\"abc\"", "1", "{}"), std::nullopt},
        {doc("\"abc\"", "01", "2"), std::nullopt},
        {doc("\"abc\"", "1e400", "2"), std::nullopt},
        {doc("\"abc\"", "1", "-1e400"), std::nullopt},
        {doc("\"abc\"", "1", std::string(400, '9')), std::nullopt},
        {doc("\"abc\"", "1", "-" + std::string(400, '9')), std::nullopt},
        {doc(R"("\ud800")", "1", "2"), std::nullopt},
        {doc(R"("abc\udc00")", "1", "2"), std::nullopt},
        // A comma leads to another member or element.
        {R"({"session_uuid":"abc","gen":1,"last_fresh_launch_epoch":2,})", std::nullopt},
        {R"({"session_uuid":"abc","gen":1,"last_fresh_launch_epoch":2 , })", std::nullopt},
        {R"({,"session_uuid":"abc","gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"(["abc",1,2,])", std::nullopt},
        // An ignored value is skipped, but it must still be JSON.
        {R"({"x":[1,],"session_uuid":"abc","gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"x":"\x","session_uuid":"abc","gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"x":1e,"session_uuid":"abc","gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"x":[[[],"session_uuid":"abc","gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
    };
    for (const auto& [text, expected] : table) {
        // Each row writes the file afresh, because the read in the row before has removed it.
        put(path_, text);
        EXPECT_EQ(load_and_delete(path_), expected) << text;
        // Well formed or not, the file is gone.
        EXPECT_FALSE(fs::exists(path_)) << text;
    }
}

// Malformed JSON is deleted, but a file that cannot be read as text stays. Here the JSON structure
// is sound and only the bytes in the id are not UTF-8, so decoding must fail before the deletion
// is reached.
TEST_F(WrapperStateFile, UnreadableFilesStayInPlace) {
    // Bytes that are not UTF-8 around a well-formed state.
    const std::string invalid =
        "{\"session_uuid\":\"\xff\xfe\",\"gen\":1,\"last_fresh_launch_epoch\":2}";
    put(path_, invalid);
    EXPECT_EQ(load_and_delete(path_), std::nullopt);
    ASSERT_TRUE(fs::exists(path_));
    // The unchanged size shows that the file was neither truncated nor rewritten by the failed
    // read.
    EXPECT_EQ(fs::file_size(path_), invalid.size());

    // Nothing there: nothing returned, nothing created.
    fs::remove(path_);
    EXPECT_EQ(load_and_delete(path_), std::nullopt);
    EXPECT_TRUE(entries().empty());

    // A directory in the file's place.
    fs::create_directories(path_);
    EXPECT_EQ(load_and_delete(path_), std::nullopt);
    // The result is the same as for a missing file, and the directory is not removed.
    EXPECT_TRUE(fs::is_directory(path_));
}

// A link planted at the temporary or at the state file is replaced, never
// written through: the file it points at keeps its bytes, and the state file
// ends up a regular file holding the state.
TEST_F(WrapperStateFile, WriteNeverGoesThroughALink) {
    const fs::path victim = dir_ / "victim";
    // The first pass plants the link where the temporary file goes, the second where the finished
    // state goes. Opening the first for writing without care would overwrite the victim; a rename
    // onto the second replaces the link itself.
    for (const bool at_temporary : {true, false}) {
        SCOPED_TRACE(at_temporary ? "link at the temporary" : "link at the state file");
        put(victim, "victim bytes");
        const fs::path link = at_temporary ? temporary_path(path_) : path_;
        std::error_code ec;
        fs::create_symlink(victim, link, ec);
        // Creating links can need a privilege on Windows, so a refusal skips the test instead of
        // failing it.
        if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
        ASSERT_TRUE(write_atomic(path_, {"abc-123", 42, 1714000000}).has_value());
        EXPECT_EQ(bytes_of(victim), "victim bytes");
        // symlink_status looks at the entry itself. Plain status would follow a surviving link to
        // the victim, which is a regular file, and the check would pass wrongly.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
        EXPECT_EQ(bytes_of(path_), EXAMPLE);
        // Asked about the link itself for the same reason: a link whose target is gone would
        // otherwise count as not existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_path(path_))));
        // Without this removal the second pass could not create its link at the same path, and the
        // test would be skipped before that case ran.
        fs::remove(path_);
    }
}

// Only the last extension of the file name is replaced, so a.b.c gives a.b.json.tmp. Dots in a
// directory name do not count, and neither does the leading dot of .hidden, which therefore gains
// an extension. Two paths in one directory that differ only in their extension, such as a.txt and
// a.json, share one temporary path.
TEST(WrapperStateTemporaryPath, ReplacesTheExtension) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"wrapper-state.json", "wrapper-state.json.tmp"},
        {"dir/wrapper-state.json", "dir/wrapper-state.json.tmp"},
        {"state", "state.json.tmp"},
        {"dir.d/state", "dir.d/state.json.tmp"},
        {"a.b.c", "a.b.json.tmp"},
        {"a.txt", "a.json.tmp"},
        {".hidden", ".hidden.json.tmp"},
        {"dir/.hidden", "dir/.hidden.json.tmp"},
        {".hidden.json", ".hidden.json.tmp"},
        {"foo.", "foo.json.tmp"},
        {"a..b", "a..json.tmp"},
        {"..json", "..json.tmp"},
    };
    for (const auto& [path, expected] : table) {
        EXPECT_EQ(temporary_path(path), fs::path(expected)) << path;
    }
}

}  // namespace
}  // namespace vesk
