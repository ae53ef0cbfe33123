/*
 * Checks the JSON form of a perch record from both sides, what to_json writes and what from_json
 * accepts or rejects, along with the state texts and the time stamp. Reader tests mostly start
 * from required(), change or add a member through with(), turn the list into text with object()
 * and pass that to from_json, which gives a record or an error text. Since object() pastes raw
 * values in list order, a test can build repeated keys, reversed keys or broken JSON. Writer tests
 * start from full_record() or InfoJson::make and compare the exact text or read it back. No test
 * depends on another having run first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "perch/record.hpp"

namespace vesk {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// PidForms compares this with the whole error, so the wording is fixed to the letter and no key or
// position may be added to it.
constexpr std::string_view PID_MISMATCH =
    "data did not match any variant of untagged enum PidValue";

// A JSON object from keys and raw JSON values, in the given order.
std::string object(const Members& members) {
    // Nothing is escaped or checked: a text value must bring its own quotes, and a key may carry
    // an escape sequence. Repeated keys are kept, so {"a","1"} and {"a","2"} give {"a":1,"a":2}.
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // The size is 1 only while the opening brace stands alone, so the first member gets no
        // comma and each later one does.
        if (out.size() > 1) out.push_back(',');
        out.append("\"").append(key).append("\":").append(value);
    }
    return out + "}";
}

// The six required members with plain values.
Members required() {
    // from_json succeeds on just these, so when a test changes one member, that change decides the
    // result. The order matters to tests that insert or rename by index: mode must stay at index
    // 2.
    return {{"vesk_id", "\"a\""}, {"started", "\"s\""},      {"mode", "\"m\""},
            {"pid", "1"},         {"session_id", "\"sid\""}, {"state", "\"live\""}};
}

// Replaces the value when the key is there and appends the pair otherwise, so a known key does not
// end up twice by this route. With "pid" the list from required() keeps six members, with
// "agent_id" it grows to seven. The list is taken by value, so the caller's own stays unchanged.
Members with(Members members, const std::string& key, const std::string& value) {
    for (auto& member : members) {
        if (member.first == key) {
            member.second = value;
            return members;
        }
    }
    members.emplace_back(key, value);
    return members;
}

// Sets the three optional members too, and uses a fixed time so that the written text can be
// compared exactly.
InfoJson full_record() {
    InfoJson record;
    record.vesk_id = "alpha";
    record.started = "2025-01-15 09:03:07 PST";
    record.mode = "capsule";
    // PidValue can also hold text, so the type is spelled out: this form is written as 42, a
    // std::string as "42".
    record.pid = std::uint32_t{42};
    record.session_id = "sid";
    record.state = PerchState::Capsule;
    record.parent_pid = 7;
    record.parent_id = "root";
    record.agent_id = "agent-1";
    return record;
}

// The lower-case text is the JSON form and must parse back to its state. The capitalised name is
// what the stream operator prints, and it must not parse.
TEST(PerchState, TextsAndNamesInOrder) {
    const std::vector<std::tuple<PerchState, std::string, std::string>> table = {
        {PerchState::Listener, "listener", "Listener"},
        {PerchState::Capsule, "capsule", "Capsule"},
        {PerchState::Live, "live", "Live"},
        {PerchState::Psyche, "psyche", "Psyche"},
        {PerchState::Spine, "spine", "Spine"},
        {PerchState::Touch, "touch", "Touch"},
        {PerchState::Working, "working", "Working"}};
    // Ties each state's integer value to its row, from Listener at 0 to Working at 6. Moving or
    // inserting a state fails here even when every text still matches.
    int ordinal = 0;
    for (const auto& [state, text, name] : table) {
        EXPECT_EQ(static_cast<int>(state), ordinal++);
        EXPECT_EQ(json_text(state), text);
        EXPECT_EQ(state_name(state), name);
        EXPECT_EQ(parse_perch_state(text), state);
        EXPECT_EQ(parse_perch_state(name), std::nullopt) << name;
        std::ostringstream printed;
        printed << state;
        EXPECT_EQ(printed.str(), name);
    }
}

TEST(InfoJson, MakeFillsTheRecordAndStampsNow) {
    // The clock may tick between the stamps; the record's is one of the two.
    const std::string before = started_stamp();
    const InfoJson record =
        InfoJson::make("alpha", "capsule", 42, "sid", PerchState::Capsule, std::nullopt);
    const std::string after = started_stamp();
    EXPECT_TRUE(record.started == before || record.started == after)
        << record.started << " not in [" << before << ", " << after << "]";
    EXPECT_EQ(record.vesk_id, "alpha");
    EXPECT_EQ(record.mode, "capsule");
    EXPECT_EQ(record.pid, PidValue{std::uint32_t{42}});
    EXPECT_EQ(record.session_id, "sid");
    EXPECT_EQ(record.state, PerchState::Capsule);
    EXPECT_EQ(record.parent_pid, std::nullopt);
    EXPECT_EQ(record.parent_id, std::nullopt);
    EXPECT_EQ(record.agent_id, std::nullopt);
    // Any of the three labels will do, because the time zone of the machine running the test is
    // not known.
    EXPECT_TRUE(std::regex_match(record.started,
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
        << record.started;

    // Reads back a record that has none of the optional members, so their absence must survive the
    // trip as well.
    const auto read = from_json(to_json(record));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, record);
    // The record above was made without a parent pid, so a second call checks that a given one is
    // carried over.
    EXPECT_EQ(InfoJson::make("b", "m", 1, "", PerchState::Live, 9).parent_pid, 9u);
}

TEST(InfoJson, WritesCompactInKeyOrder) {
    InfoJson record = InfoJson::make("alpha", "capsule", 42, "sid", PerchState::Capsule, {});
    // make stamps the current time, which is overwritten here so that the whole text is fixed.
    record.started = "2025-01-15 09:03:07 PST";
    // An absent optional member leaves no key at all, not a null, and no space follows a colon or
    // comma.
    EXPECT_EQ(to_json(record),
              R"({"vesk_id":"alpha","started":"2025-01-15 09:03:07 PST","mode":"capsule",)"
              R"("pid":42,"session_id":"sid","state":"capsule"})");

    EXPECT_EQ(to_json(full_record()),
              R"({"vesk_id":"alpha","started":"2025-01-15 09:03:07 PST","mode":"capsule",)"
              R"("pid":42,"session_id":"sid","state":"capsule","parent_pid":7,)"
              R"("parent_id":"root","agent_id":"agent-1"})");

    // Each optional key alone, and a text pid written as a string.
    InfoJson partial = record;
    partial.pid = std::string("42");
    // With both parent members absent, agent_id comes straight after state, so no stray comma may
    // be left in their place.
    partial.agent_id = "x";
    EXPECT_EQ(to_json(partial),
              R"({"vesk_id":"alpha","started":"2025-01-15 09:03:07 PST","mode":"capsule",)"
              R"("pid":"42","session_id":"sid","state":"capsule","agent_id":"x"})");
}

// Each record is written, read by a separate JSON library, read again by from_json and written
// once more. The second text must equal the first byte for byte, which shows that no form is
// changed on the way.
TEST(InfoJson, RoundTripsEveryFieldForm) {
    std::vector<InfoJson> records;
    records.push_back(full_record());
    InfoJson text_pid = full_record();
    // The leading zeros would be lost if a text pid were ever turned into a number: "0042" would
    // come back as 42.
    text_pid.pid = std::string("0042");
    text_pid.parent_pid.reset();
    records.push_back(text_pid);
    InfoJson odd_texts = full_record();
    odd_texts.vesk_id = "quote\" back\\ slash/ del\x7f";
    static constexpr char CONTROLS[] = "ctl \x01\x1f\b\t\n\f\r nul\0end";
    // The array has a NUL inside, so the length is taken from sizeof, less one for the closing
    // NUL. Built from the pointer alone, the string would end after "nul" and the escape for NUL
    // would go untested.
    odd_texts.mode = std::string(CONTROLS, sizeof CONTROLS - 1);
    // Empty text is a value of its own. The empty parent_id below must come back as present and
    // the empty pid as text, not as missing members.
    odd_texts.session_id = "";
    odd_texts.pid = std::string();
    odd_texts.parent_id = "";
    odd_texts.agent_id.reset();
    records.push_back(odd_texts);
    InfoJson non_ascii = full_record();
    non_ascii.vesk_id = "perch-\xc3\xa9";                    // é
    non_ascii.mode = "\xe6\x97\xa5\xe6\x9c\xac";             // 日本
    non_ascii.session_id = "\xf0\x9f\xa6\x80 \xe2\x80\xa8";  // crab, line separator
    non_ascii.agent_id = "\xef\xbf\xbf";                     // U+FFFF
    records.push_back(non_ascii);
    InfoJson extremes = full_record();
    // The largest value that fits the 32-bit number form, paired with a parent_pid of 0 at the
    // other end.
    extremes.pid = std::uint32_t{4294967295};
    extremes.parent_pid = 0;
    records.push_back(extremes);

    for (const InfoJson& record : records) {
        const std::string text = to_json(record);
        // Independent check that the text is valid JSON holding the same texts.
        const auto dom = nlohmann::json::parse(text);
        EXPECT_EQ(dom.at("vesk_id").get<std::string>(), record.vesk_id);
        EXPECT_EQ(dom.at("mode").get<std::string>(), record.mode);
        EXPECT_EQ(dom.at("session_id").get<std::string>(), record.session_id);

        // The keys in field order, each optional one only when present: read
        // with another JSON reader, so a change of order fails without
        // comparing the writer with itself.
        std::vector<std::string> keys = {"vesk_id", "started",    "mode",
                                         "pid",     "session_id", "state"};
        // Tests whether the optional holds something, not whether it is nonzero, so a parent_pid
        // of 0 still expects its key.
        if (record.parent_pid) keys.emplace_back("parent_pid");
        if (record.parent_id) keys.emplace_back("parent_id");
        if (record.agent_id) keys.emplace_back("agent_id");
        std::vector<std::string> written_keys;
        // ordered_json keeps the keys as they stand in the text. The plain json type used for dom
        // sorts them, which would hide a wrong order.
        const auto ordered = nlohmann::ordered_json::parse(text);
        for (auto it = ordered.begin(); it != ordered.end(); ++it) {
            written_keys.push_back(it.key());
        }
        EXPECT_EQ(written_keys, keys) << text;
        // A number pid must arrive as a bare unsigned number and a text pid as a string, so that
        // 42 and "42" stay apart for other readers too.
        EXPECT_EQ(dom.at("pid").is_number_unsigned(),
                  std::holds_alternative<std::uint32_t>(record.pid))
            << text;
        EXPECT_EQ(dom.at("state").get<std::string>(), json_text(record.state));

        const auto read = from_json(text);
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
        EXPECT_EQ(*read, record) << text;
        EXPECT_EQ(to_json(*read), text);
    }
}

TEST(InfoJson, NonAsciiIsWrittenAsIsAndEscapesAreDecoded) {
    InfoJson record = full_record();
    record.vesk_id = "caf\xc3\xa9";
    EXPECT_NE(to_json(record).find("\"vesk_id\":\"caf\xc3\xa9\""), std::string::npos);

    const auto read = from_json(object(with(required(), "vesk_id", R"("caf\u00e9 \ud83e\udd80")")));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->vesk_id, "caf\xc3\xa9 \xf0\x9f\xa6\x80");
}

// Broken bytes do not make writing fail but are replaced, so such a record does not come back
// equal. The byte ff cannot occur in UTF-8 and c3 is a lead byte cut off by the end of the text;
// each turns into one U+FFFD, the bytes ef bf bd.
TEST(InfoJson, InvalidUtf8InATextStillWritesValidJson) {
    InfoJson record = full_record();
    // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would
    // be read as a single escape.
    record.mode =
        "a\xff"
        "b\xc3";
    const std::string text = to_json(record);
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    const auto read = from_json(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->mode,
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
}

// A pid is a whole number from 0 to 4294967295 or a string with any content. The spelling decides,
// not the value: 42.0 and 4.2e1 both equal 42, but a fraction or an exponent makes them the wrong
// kind.
TEST(InfoJson, PidForms) {
    struct Case {
        std::string json;
        std::optional<PidValue> expected;  // nothing: the pid mismatch error
    };
    // The large numbers sit on the borders: 4294967296 is one past 32 bits, 18446744073709551615
    // is the last that fits 64 bits, and the next fits neither. None may wrap round; cut to 32
    // bits, 4294967296 would pass as pid 0.
    const std::vector<Case> table = {
        {"42", PidValue{std::uint32_t{42}}},
        {"0", PidValue{std::uint32_t{0}}},
        {"4294967295", PidValue{std::uint32_t{4294967295}}},
        {R"("42")", PidValue{std::string("42")}},
        {R"("")", PidValue{std::string()}},
        {R"("-1")", PidValue{std::string("-1")}},
        {"4294967296", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"42.0", std::nullopt},
        {"4.2e1", std::nullopt},
        {"1E2", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"[]", std::nullopt},
        {"[42]", std::nullopt},
        {"{}", std::nullopt},
        {R"({"pid":42})", std::nullopt},
        // Beyond a double's range: still the fixed text, not a reader message.
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {std::string(400, '9'), std::nullopt},
        {"-" + std::string(400, '9'), std::nullopt},
    };
    for (const auto& [json, expected] : table) {
        const auto read = from_json(object(with(required(), "pid", json)));
        if (expected) {
            ASSERT_TRUE(read.has_value()) << json << ": " << read.error();
            // In the written text session_id follows pid, so the search below can include the
            // comma. Without it, 0 or 42 would also match the start of a longer number.
            EXPECT_EQ(read->pid, *expected) << json;
            // The form survives writing: a number stays bare, text stays quoted.
            EXPECT_NE(to_json(*read).find("\"pid\":" + json + ","), std::string::npos) << json;
        } else {
            ASSERT_FALSE(read.has_value()) << json;
            EXPECT_EQ(read.error(), PID_MISMATCH) << json;
        }
    }
}

TEST(InfoJson, StateTexts) {
    for (const std::string text :
         {"listener", "capsule", "live", "psyche", "spine", "touch", "working"}) {
        const auto read = from_json(object(with(required(), "state", "\"" + text + "\"")));
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
        EXPECT_EQ(json_text(read->state), text);
    }
    // Matching is exact, with no folding of case and no trimming of spaces. The error has to quote
    // the rejected text and list the seven accepted ones.
    for (const std::string text : {"Live", "LIVE", "idle", "", " live", "live "}) {
        const auto read = from_json(object(with(required(), "state", "\"" + text + "\"")));
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_NE(read.error().find("\"" + text + "\""), std::string::npos) << read.error();
        for (const char* expected : {"\"listener\"", "\"capsule\"", "\"live\"", "\"psyche\"",
                                     "\"spine\"", "\"touch\"", "\"working\""}) {
            EXPECT_NE(read.error().find(expected), std::string::npos) << read.error();
        }
    }
    // A value that is not a string offers no state text to quote, so the message must name the key
    // instead. The integer value of a state, such as 2 for Live, is not accepted in its place.
    for (const std::string json : {"2", "null", "[\"live\"]"}) {
        const auto read = from_json(object(with(required(), "state", json)));
        ASSERT_FALSE(read.has_value()) << json;
        EXPECT_NE(read.error().find("\"state\""), std::string::npos) << read.error();
    }
}

TEST(InfoJson, TextFieldsMustBeStrings) {
    // Each key is tried with each wrong kind. with() replaces the good value, so the key occurs
    // once and the error can only come from the kind of its value.
    for (const std::string key : {"vesk_id", "started", "mode", "session_id"}) {
        for (const std::string json : {"null", "5", "true", "[]", "{}"}) {
            const auto read = from_json(object(with(required(), key, json)));
            ASSERT_FALSE(read.has_value()) << key << "=" << json;
            EXPECT_NE(read.error().find("\"" + key + "\""), std::string::npos) << read.error();
        }
    }
    // Empty is still a string, so a blank session_id is accepted, where null was rejected above.
    const auto empty_session = from_json(object(with(required(), "session_id", "\"\"")));
    ASSERT_TRUE(empty_session.has_value());
    EXPECT_EQ(empty_session->session_id, "");
}

TEST(InfoJson, OptionalFields) {
    struct Case {
        std::string key;
        std::string json;
        bool ok;
    };
    // For these keys null means absent, whereas a required key rejects it. parent_pid is stricter
    // than pid: it takes a number only, so "7" in quotes fails.
    const std::vector<Case> table = {
        {"parent_pid", "null", true},       {"parent_pid", "0", true},
        {"parent_pid", "4294967295", true}, {"parent_pid", "4294967296", false},
        {"parent_pid", "-1", false},        {"parent_pid", "1.0", false},
        {"parent_pid", "\"7\"", false},     {"parent_pid", "[]", false},
        {"parent_id", "null", true},        {"parent_id", "\"p\"", true},
        {"parent_id", "5", false},          {"parent_id", "{}", false},
        {"agent_id", "null", true},         {"agent_id", "\"\"", true},
        {"agent_id", "false", false},       {"agent_id", "[\"a\"]", false},
    };
    for (const auto& [key, json, ok] : table) {
        const auto read = from_json(object(with(required(), key, json)));
        ASSERT_EQ(read.has_value(), ok) << key << "=" << json;
        // A failed read holds no record, so the loop must move on before *read is used below.
        if (!ok) {
            EXPECT_NE(read.error().find("\"" + key + "\""), std::string::npos) << read.error();
            continue;
        }
        // A null is not written back: the key disappears, and the text is the same as if it had
        // not been given.
        const bool present = json != "null";
        const std::string written = to_json(*read);
        EXPECT_EQ(written.find("\"" + key + "\"") != std::string::npos, present) << written;
        if (present) {
            EXPECT_NE(written.find("\"" + key + "\":" + json), std::string::npos) << written;
        }
    }
    const auto read = from_json(object(with(required(), "parent_pid", "4294967295")));
    ASSERT_TRUE(read.has_value());
    // The table compares written text only; this checks the value held in the record at its upper
    // limit.
    EXPECT_EQ(read->parent_pid, 4294967295u);
}

TEST(InfoJson, FirstMissingRequiredKeyIsNamed) {
    const std::vector<std::string> checked = {"vesk_id", "started",    "mode",
                                              "pid",     "session_id", "state"};
    // Drop a required key and every key checked after it: the dropped one is named.
    for (std::size_t i = 0; i < checked.size(); ++i) {
        // With i = 3, vesk_id, started and mode stay while pid, session_id and state are dropped.
        // The error must then name pid and neither of the other two.
        Members members = required();
        std::erase_if(members, [&](const auto& member) {
            for (std::size_t j = i; j < checked.size(); ++j) {
                if (member.first == checked[j]) return true;
            }
            return false;
        });
        // Written in reverse so the check order cannot come from the text order.
        std::reverse(members.begin(), members.end());
        const auto read = from_json(object(members));
        ASSERT_FALSE(read.has_value()) << checked[i];
        // The quotes are part of the search, so a longer word that contains the key does not count
        // as naming it.
        EXPECT_NE(read.error().find("\"" + checked[i] + "\""), std::string::npos)
            << checked[i] << ": " << read.error();
        for (std::size_t j = i + 1; j < checked.size(); ++j) {
            EXPECT_EQ(read.error().find("\"" + checked[j] + "\""), std::string::npos)
                << read.error();
        }
    }
    // A key differing in case does not count.
    Members members = required();
    // Index 2 is mode in the list from required(). Renamed, it becomes an unknown key that is
    // skipped, which leaves mode missing.
    members[2].first = "Mode";
    const auto read = from_json(object(members));
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find("\"mode\""), std::string::npos) << read.error();
    EXPECT_FALSE(from_json("{}").has_value());
}

TEST(InfoJson, KnownKeyTwiceFails) {
    // The null rows matter: after a first null the optional is still empty, so a repeat has to be
    // noticed by the key and not by whether a value is set.
    for (const auto& [key, value] : Members{{"vesk_id", "\"a\""},
                                            {"started", "\"s\""},
                                            {"mode", "\"m\""},
                                            {"pid", "1"},
                                            {"session_id", "\"\""},
                                            {"state", "\"live\""},
                                            {"parent_pid", "null"},
                                            {"parent_id", "null"},
                                            {"agent_id", "\"x\""}}) {
        // A required key ends up in the text three times, once from required() and twice from
        // below, and an optional one twice. Equal values do not excuse the repeat.
        Members members = required();
        members.emplace_back(key, value);
        members.emplace_back(key, value);
        const auto read = from_json(object(members));
        ASSERT_FALSE(read.has_value()) << key;
        EXPECT_NE(read.error().find("\"" + key + "\""), std::string::npos) << read.error();
    }
}

TEST(InfoJson, UnknownKeysAreSkippedWithAnyValue) {
    Members members = required();
    members.insert(members.begin(), {"note", "[1,2]"});
    // Index 3 falls after the first note, vesk_id and started, so this value has to be skipped in
    // the middle of the known members. It also repeats the key note, which is allowed for an
    // unknown key.
    members.insert(members.begin() + 3, {"note", R"({"a":{"b":[{"c":null},[[]]]},"d":"e"})"});
    // Known key names nested inside unknown values are neither fields nor duplicates.
    members.emplace_back("extra", R"({"mode":"x","pid":-1,"state":"Nope"})");
    members.emplace_back("list", R"([{"vesk_id":5},"state",{}])");
    // Differs from pid by case alone, so it is unknown: its null is not a pid mismatch, and it
    // does not count as a second pid.
    members.emplace_back("Pid", "null");
    members.emplace_back("", "1.5e3");
    for (const char* scalar : {"true", "false", "null", "-7", "\"s\""}) {
        members.emplace_back("more", scalar);
    }
    const auto read = from_json(object(members));
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto plain = from_json(object(required()));
    ASSERT_TRUE(plain.has_value());
    // Equality shows that nothing leaked out of the skipped values, such as the mode "x" nested in
    // extra.
    EXPECT_EQ(*read, *plain);
}

TEST(InfoJson, SkippedValuesMayHoldWhatNoNumberOrTextCanCarry) {
    // Values that are JSON by grammar but beyond a double or a UTF-8 text.
    const std::vector<std::string> values = {
        "1e400",
        "-1e400",
        "1E+400",
        "0.1e-400",
        std::string(400, '7'),
        "-" + std::string(400, '7'),
        R"("\ud800")",
        R"("\udc00\ud800")",
        R"("x\ud800y\udbff")",
        R"("\ud800\u0041")",
        R"([1e400,"\ud800",{"a":-1e400}])",
        R"({"pid":1e400,"mode":"\udc00","deep":[[{"x":[)" + std::string(400, '1') + "]}]]}",
    };
    // The reference record: whatever stands under an unknown key, the result must equal this one.
    const auto plain = from_json(object(required()));
    ASSERT_TRUE(plain.has_value()) << plain.error();
    for (const std::string& value : values) {
        // The second key is itself an unpaired surrogate. The raw string keeps the backslash, so
        // the reader sees the escape, and an unknown key gets the same leniency as its value.
        for (const std::string& key : {std::string("note"), std::string(R"(\ud800)")}) {
            Members members = required();
            // Goes between started and mode, so the members after the skipped value must still be
            // read correctly.
            members.insert(members.begin() + 2, {key, value});
            const auto read = from_json(object(members));
            ASSERT_TRUE(read.has_value()) << value << ": " << read.error();
            EXPECT_EQ(*read, *plain) << value;
        }
    }
    // In a known member the rules stay: no text holds an unpaired surrogate,
    // and an out-of-range number is the wrong kind.
    for (const auto& [key, value] : Members{{"vesk_id", R"("\ud800")"},
                                            {"session_id", R"("a\udc00")"},
                                            {"pid", R"("\ud800")"},
                                            {"parent_id", R"("\udbff\udbff")"},
                                            {"parent_pid", "1e400"},
                                            {"parent_pid", std::string(400, '1')},
                                            {"state", R"("live\ud800")"},
                                            {"agent_id", "-1e400"}}) {
        // with() replaces a required key and appends an optional one, so a failure here cannot
        // come from a repeated key.
        const auto read = from_json(object(with(required(), key, value)));
        EXPECT_FALSE(read.has_value()) << key << "=" << value;
    }
}

TEST(InfoJson, SkippedValuesMustStillBeJson) {
    for (const std::string& value :
         {std::string("[1,]"),     std::string("{\"a\" 1}"), std::string("{\"a\":1,}"),
          std::string("01"),       std::string("1."),        std::string(".5"),
          std::string("+1"),       std::string("1e"),        std::string("-"),
          std::string("\"\\x\""),  std::string("\"\\u12\""), std::string("\"\\ud80\""),
          std::string("\"a\tb\""), std::string("\"\xff\""),  std::string("\"\xed\xa0\x80\""),
          std::string("tru"),      std::string("nul"),       std::string("NaN"),
          std::string("Infinity"), std::string("[[[1]]"),    std::string(10000, '['),
          std::string("{1:2}"),    std::string("'a'")}) {
        // note comes last, so the record's closing brace directly follows the bad value. After
        // [[[1]] one array is still open when the brace arrives; in 01 the number ends at 0, and
        // the 1 stands where a comma or brace is due.
        Members members = required();
        members.emplace_back("note", value);
        EXPECT_FALSE(from_json(object(members)).has_value()) << value;
    }
    // Deep nesting that closes is fine.
    Members members = required();
    // Ten thousand levels must be read without running out of stack, so a reader that calls itself
    // once for each level would be at risk here.
    members.emplace_back("note", std::string(10000, '[') + std::string(10000, ']'));
    EXPECT_TRUE(from_json(object(members)).has_value());
}

// The record's own object and array follow the grammar as strictly as a
// skipped value does: a comma must lead to another member or element.
TEST(InfoJson, TheRecordItselfMustBeJson) {
    // Both texts are first shown to be accepted, so each failure below comes from the added comma
    // alone.
    const std::string good = object(required());
    const std::string array = R"(["a","s","m","42","sid","touch",7,null,"g"])";
    ASSERT_TRUE(from_json(good).has_value());
    ASSERT_TRUE(from_json(array).has_value());
    // Dropping the last character leaves the record open, so that a comma can be put in before a
    // new closing bracket.
    const std::string open_object = good.substr(0, good.size() - 1);
    const std::string open_array = array.substr(0, array.size() - 1);
    for (const std::string& text :
         {open_object + ",}", open_object + " , \n}", open_object + ",,}", "{," + good.substr(1),
          open_array + ",]", open_array + ",,]", "[," + array.substr(1)}) {
        EXPECT_FALSE(from_json(text).has_value()) << text;
    }
}

// In an array the position stands for the key, in the order in which to_json writes the members.
// An absent optional cannot be left out but needs null in its place, so eight elements fail, and
// ten fail as well.
TEST(InfoJson, ArrayFormOfNineElements) {
    const auto read = from_json(R"(["a","s","m","42","sid","touch",7,null,"g"])");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->vesk_id, "a");
    EXPECT_EQ(read->started, "s");
    EXPECT_EQ(read->mode, "m");
    // The quotes decide here too: the pid stays text and does not become the number 42.
    EXPECT_EQ(read->pid, PidValue{std::string("42")});
    EXPECT_EQ(read->session_id, "sid");
    EXPECT_EQ(read->state, PerchState::Touch);
    EXPECT_EQ(read->parent_pid, 7u);
    EXPECT_EQ(read->parent_id, std::nullopt);
    EXPECT_EQ(read->agent_id, "g");

    for (const char* bad : {R"(["a","s","m",1,"sid","touch",7,null])",
                            R"(["a","s","m",1,"sid","touch",7,null,"g",1])",
                            R"(["a","s","m",[1],"sid","touch",7,null,"g"])",
                            R"(["a","s","m",1,"sid","Touch",7,null,"g"])", "[]"}) {
        EXPECT_FALSE(from_json(bad).has_value()) << bad;
    }
}

TEST(InfoJson, OnlyWhitespaceMayFollow) {
    const std::string good = object(required());
    for (const std::string& text :
         std::vector<std::string>{good + " ", good + "\n\t\r ", " \n" + good}) {
        EXPECT_TRUE(from_json(text).has_value()) << text;
    }
    // A form feed is white space to C's isspace but not to JSON. A NUL does not end the input,
    // because the string carries its own length, and a byte order mark in front is not skipped.
    for (const std::string& text : std::vector<std::string>{
             good + good, good + " " + good, good + "x", good + ",", good + "}", good + "\f",
             good + std::string(1, '\0'), good + std::string("\0x", 2), "\xEF\xBB\xBF" + good,
             good.substr(0, good.size() - 1), std::string(), "null", "\"a\"", "42"}) {
        EXPECT_FALSE(from_json(text).has_value()) << text;
    }
}

TEST(InfoJson, SyntaxErrorsNameThePosition) {
    // The record is complete, so the error is about the brace after it. Only the word column is
    // required; the rest of the message may change.
    const std::string text = object(required()) + " {";
    const auto read = from_json(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find("column"), std::string::npos) << read.error();
}

TEST(StartedStamp, LabelFollowsTheOffsetAndTimeStaysLocal) {
    // Only the exact offsets of minus eight and minus seven hours get their own label; a single
    // second off, as in -28799, already gives PT. The expected time is the same in each row, so
    // the offset must not shift it.
    const std::vector<std::pair<std::int64_t, std::string>> table = {
        {-28800, " PST"}, {-25200, " PDT"}, {0, " PT"},      {3600, " PT"},
        {-28799, " PT"},  {-25201, " PT"},  {-18000, " PT"}, {32400, " PT"}};
    for (const auto& [offset, label] : table) {
        platform::LocalDateTime local;
        // The single-digit fields show the padding: month 1 is written as 01 and minute 3 as 03.
        local.year = 2025;
        local.month = 1;
        local.day = 5;
        local.hour = 9;
        local.minute = 3;
        local.second = 7;
        local.utc_offset_seconds = offset;
        EXPECT_EQ(started_stamp(local), "2025-01-05 09:03:07" + label) << offset;
    }
    // Late on the last day of the year, a conversion to UTC would add seven hours and give
    // 2026-01-01, so the date shows that local time is kept.
    platform::LocalDateTime late{.year = 2025,
                                 .month = 12,
                                 .day = 31,
                                 .hour = 23,
                                 .minute = 59,
                                 .second = 58,
                                 .utc_offset_seconds = -25200};
    EXPECT_EQ(started_stamp(late), "2025-12-31 23:59:58 PDT");
}

TEST(InfoJsonRead, NamesAnInvalidUtf8ByteOnce) {
    // The other required keys are missing as well, but that is known only at the closing brace.
    // The bad byte comes earlier and must be what is reported.
    const auto read = from_json("{\"vesk_id\":\"a\xff\"}");
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find("invalid UTF-8 byte 0xff in a string"), std::string::npos)
        << read.error();
    // Fails if the word is doubled when the message is put together from its parts.
    EXPECT_EQ(read.error().find("byte byte"), std::string::npos) << read.error();
}

}  // namespace
}  // namespace vesk
