#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "delivery/paste_record.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using testing::TempDir;

// The bytes earlier versions wrote for `record` (nlohmann's compact dump).
std::string earlier_bytes(const PasteRecord& record) {
    return nlohmann::json{{"pane", record.pane}, {"ids", record.ids}, {"text", record.text}}.dump();
}

void put(const std::filesystem::path& path, const std::string& bytes) {
    ASSERT_TRUE(platform::write_file_no_follow(path, bytes).has_value());
}

// A record is read back as written, in the very bytes earlier versions
// wrote, whatever its text holds: every control byte, quotes, backslashes,
// DEL, non-ASCII, and ids at the ends of their range.
TEST(PasteRecord, RoundTripsInTheEarlierBytes) {
    std::string controls;
    for (char c = 1; c < 0x20; ++c) controls.push_back(c);
    const std::vector<PasteRecord> records{
        {"%1", {1, 2, 3}, "--- [INCOMING] message from alpha ---\nhello"},
        {"", {}, ""},
        {"work:0.1",
         {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0},
         controls + "\"quoted\" back\\slash \x7f"},
        {"pane é", {42}, "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x90\xa6\r\n\t\x1b[201~"},
    };
    for (const auto& record : records) {
        SCOPED_TRACE(earlier_bytes(record));
        TempDir dir;
        const auto path = paste_record_path(dir.path());
        ASSERT_TRUE(write_paste_record(path, record).has_value());
        const auto bytes = platform::read_text_file(path);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, earlier_bytes(record));
        const auto read = read_paste_record(path);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, record);
    }
}

// Records as an earlier version left them on disk are read, spacing and
// escapes of any kind included.
TEST(PasteRecord, ReadsRecordsEarlierVersionsWrote) {
    const PasteRecord expected{"%3",
                               {7, 8},
                               "a\x01"
                               "b\n\"c\" \xc3\xa9 \xf0\x9f\x90\xa6"};
    for (const std::string& bytes : std::vector<std::string>{
             std::string(R"({"ids":[7,8],"pane":"%3","text":"a\u0001b\n\"c\" )") +
                 "\xc3\xa9 \xf0\x9f\x90\xa6\"}",
             std::string(
                 R"({"ids":[7,8],"pane":"%3","text":"a\u0001b\n\"c\" \u00e9 \ud83d\udc26"})"),
             nlohmann::json{{"pane", expected.pane}, {"ids", expected.ids}, {"text", expected.text}}
                 .dump(2),
             nlohmann::json{{"pane", expected.pane}, {"ids", expected.ids}, {"text", expected.text}}
                     .dump(-1, ' ', true) +
                 "\n",
         }) {
        SCOPED_TRACE(bytes);
        TempDir dir;
        const auto path = paste_record_path(dir.path());
        put(path, bytes);
        const auto read = read_paste_record(path);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, expected);
    }
}

// Bytes that are not a record mean no record, as no file does: the listener
// then takes a draft for a person's.
TEST(PasteRecord, BytesThatAreNotARecordAreNoRecord) {
    const std::string whole = R"({"ids":[1,2],"pane":"%1","text":"hello"})";
    std::vector<std::string> cases{
        R"({"pane":"%1","text":"t"})",                              // a key missing
        R"({"ids":[1],"text":"t"})",                                //
        R"({"ids":[1],"pane":"%1"})",                               //
        R"({"ids":[1],"pane":1,"text":"t"})",                       // wrong types
        R"({"ids":[1],"pane":"%1","text":null})",                   //
        R"({"ids":{"a":1},"pane":"%1","text":"t"})",                //
        R"({"ids":"1","pane":"%1","text":"t"})",                    //
        R"({"ids":1,"pane":"%1","text":"t"})",                      //
        R"({"ids":[1.5],"pane":"%1","text":"t"})",                  // ids that are not integers
        R"({"ids":[1e3],"pane":"%1","text":"t"})",                  //
        R"({"ids":["1"],"pane":"%1","text":"t"})",                  //
        R"({"ids":[true],"pane":"%1","text":"t"})",                 //
        R"({"ids":[9223372036854775808],"pane":"%1","text":"t"})",  // beyond 64 bits signed
        R"({"ids":[[1]],"pane":"%1","text":"t"})",                  // nested ids
        R"({"ids":[1,{"id":2}],"pane":"%1","text":"t"})",           //
        R"(["%1",[1],"t"])",                                        // not an object
        R"({"ids":[1],"pane":"%1","text":"\ud800"})",               // an unpaired surrogate
        "{\"ids\":[1],\"pane\":\"%1\",\"text\":\"\xff\"}",          // not UTF-8
        whole + "x",                                                // text after the object
        "",
    };
    for (std::size_t length = 1; length < whole.size(); ++length) {
        cases.push_back(whole.substr(0, length));  // cut off
    }
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        TempDir dir;
        const auto path = paste_record_path(dir.path());
        put(path, bytes);
        const auto read = read_paste_record(path);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_FALSE(read->has_value());
    }
    TempDir dir;
    put(paste_record_path(dir.path()), whole);  // the table's records differ from this one only
    const auto read = read_paste_record(paste_record_path(dir.path()));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, (PasteRecord{"%1", {1, 2}, "hello"}));
}

// No file is no record; a file that cannot be read is a failure naming it.
TEST(PasteRecord, MissingIsNoRecordUnreadableFails) {
    TempDir dir;
    const auto path = paste_record_path(dir.path());
    const auto none = read_paste_record(path);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(platform::create_directories(path).has_value());
    const auto failed = read_paste_record(path);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().rfind("cannot read ", 0), 0u) << failed.error();
    EXPECT_NE(failed.error().find(platform::path_display(path)), std::string::npos)
        << failed.error();
}

// Text that is not UTF-8 is refused, not written altered: the record in
// place stays as it was.
TEST(PasteRecord, TextThatIsNotUtf8IsRefused) {
    TempDir dir;
    const auto path = paste_record_path(dir.path());
    const PasteRecord kept{"%1", {1}, "kept"};
    ASSERT_TRUE(write_paste_record(path, kept).has_value());
    for (const PasteRecord& bad :
         {PasteRecord{"%1", {2}, "broken \xff byte"}, PasteRecord{"\xc3", {2}, "fine"}}) {
        const auto written = write_paste_record(path, bad);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().rfind("cannot write " + platform::path_display(path), 0), 0u)
            << written.error();
        const auto read = read_paste_record(path);
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ(**read, kept);
    }
}

}  // namespace
}  // namespace vesk
