/*
 * Checks what happens when an agent goes idle with messages waiting: deliver_on_idle takes the
 * pending messages of a perch, hands one line of JSON to a writer callback and leaves a sentinel
 * file for the companion. The fixture builds the perch "alpha" and its ready companion on disk
 * under a temporary home, and the tests read the spool and the files back afterwards. The
 * callback's result decides the outcome: on success the messages stay delivered, on an error they
 * are pending again. Separate tests cover how the perch is chosen and how the hook's JSON input is
 * parsed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "delivery/psmux.hpp"
#include "host/idle_delivery.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "spool/spool.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The values are pasted into the JSON without escaping, so an id or session that holds a quote or
// a backslash would give a broken record.
std::string record(std::string_view id, std::string_view session) {
    return R"({"vesk_id":")" + std::string(id) +
           R"(","started":"s","mode":"live","pid":1,"session_id":")" + std::string(session) +
           R"(","state":"live"})";
}

// The first Stop of a turn for alpha's session.
const IdleTurn FIRST_STOP{"sess-1", false, DEFAULT_STOP_BLOCK_CAP};

// A home with the perch "alpha" live on session "sess-1", its companion ready.
class IdleDeliveryTest : public ::testing::Test {
  protected:
    IdleDeliveryTest() {
        add_perch("alpha", "sess-1");
        fs::create_directories(veskery_ / "alpha-psyche");
        testing::write_bytes(veskery_ / "alpha-psyche" / COMPANION_READY, "");
    }

    void add_perch(std::string_view id, std::string_view session) {
        fs::create_directories(veskery_ / id);
        testing::write_bytes(veskery_ / id / PERCH_RECORD_FILE, record(id, session));
    }

    std::size_t pending() const {
        const auto count = pending_count("alpha", veskery_);
        // A failed count becomes 999, which no test expects, so it shows up as a mismatch instead
        // of passing for an empty spool.
        return count ? static_cast<std::size_t>(*count) : 999;
    }

    // The order matters: ruq_home_ and veskery_ read home_ in their initialisers, and destruction
    // runs in reverse, so the directory goes last.
    testing::TempDir home_;
    testing::ScopedEnv ruq_home_{"RUQ_HOME", home_.path().string()};
    testing::ScopedEnv perch_env_{"VESK_PERCH", std::nullopt};
    testing::ScopedEnv guard_{"VESK_ECHO_COMMUNE", std::nullopt};
    fs::path veskery_ = home_ / VESKERY_DIR_NAME;
};

TEST(IdleDecision, ReasonHoldsEveryFramedMessageInOrder) {
    const std::vector<SpooledMessage> messages = {{1, "bob", "first\nline", 10, false},
                                                  {2, "", "no sender \"quoted\"", 11, true}};
    const auto text = block_decision(messages);
    ASSERT_TRUE(text.ends_with("}\n"));
    // The only newline is the last byte. The one inside "first\nline" has to be escaped in the
    // JSON string, so that a reader can take the decision as a single line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    const auto decision = nlohmann::ordered_json::parse(text);
    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    expected["decision"] = "block";
    expected["reason"] =
        frame_message("bob", "first\nline") + "\n" + frame_message("", "no sender \"quoted\"");
    EXPECT_EQ(decision, expected);
    EXPECT_FALSE(decision.contains("continue"));
}

TEST_F(IdleDeliveryTest, DeliversEveryPendingMessageAndLeavesTheSentinel) {
    ASSERT_TRUE(spool_message("alpha", "bob", "hello", veskery_).has_value());
    // A deferred message goes out on idle too, after the older ordinary one.
    ASSERT_TRUE(spool_message_deferred("alpha", "carol", "later", veskery_).has_value());
    std::string written;
    const auto done = deliver_on_idle("alpha", FIRST_STOP, [&](std::string_view text) {
        written = text;
        return std::expected<void, std::string>();
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->delivered, 2u);
    EXPECT_FALSE(done->warning.has_value());
    const auto reason = nlohmann::json::parse(written)["reason"].get<std::string>();
    EXPECT_EQ(reason, frame_message("bob", "hello") + "\n" + frame_message("carol", "later"));
    EXPECT_TRUE(fs::exists(veskery_ / "alpha-psyche" / MORE_DONE_SENTINEL));
    EXPECT_EQ(pending(), 0u);
    EXPECT_TRUE(peek_all("alpha", veskery_)->empty());
}

TEST_F(IdleDeliveryTest, NothingPendingWritesNothing) {
    bool called = false;
    const auto done = deliver_on_idle("alpha", FIRST_STOP, [&](std::string_view) {
        called = true;
        return std::expected<void, std::string>();
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->delivered, 0u);
    EXPECT_FALSE(called);
    // Opening a spool creates its database, so the missing file shows that an idle without mail
    // never got as far as an open.
    EXPECT_FALSE(fs::exists(veskery_ / "alpha" / SPOOL_FILE)) << "no spool is created";
    EXPECT_TRUE(fs::exists(veskery_ / "alpha-psyche" / MORE_DONE_SENTINEL))
        << "the companion hears of an idle agent without mail too";
}

TEST_F(IdleDeliveryTest, FailedOutputPutsTheMessagesBack) {
    ASSERT_TRUE(spool_message("alpha", "bob", "hello", veskery_).has_value());
    ASSERT_TRUE(spool_message_deferred("alpha", "bob", "later", veskery_).has_value());
    const auto done = deliver_on_idle("alpha", FIRST_STOP, [](std::string_view) {
        return std::expected<void, std::string>(std::unexpected("disk full"));
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "disk full");
    EXPECT_EQ(pending(), 2u);
    // And the next idle hands them out.
    std::string written;
    ASSERT_TRUE(deliver_on_idle("alpha", FIRST_STOP, [&](std::string_view text) {
                    written = text;
                    return std::expected<void, std::string>();
                }).has_value());
    EXPECT_NE(written.find("later"), std::string::npos);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(IdleDeliveryTest, PerchComesFromTheOptionTheVariableOrTheSession) {
    add_perch("beta", "sess-2");
    add_perch("gamma", "shared");
    add_perch("delta", "shared");
    const HookInput with_session{"sess-2", false};
    // The perch found, or "<error>" when idle_perch failed.
    const auto found = [](const std::optional<std::string>& given, const HookInput& input) {
        auto perch = idle_perch(given, input);
        // A perch, or a line saying why there is none: never both, never neither.
        if (perch && perch->perch.has_value() != perch->why_none.empty()) {
            return std::optional<std::string>("<both or neither>");
        }
        // Three outcomes stay distinct: a name, an empty optional when no single perch matches,
        // and "<error>" when the lookup itself failed.
        return perch ? perch->perch : std::optional<std::string>("<error>");
    };
    // The option wins over the session: "sess-2" belongs to beta, yet alpha is returned.
    EXPECT_EQ(found("alpha", with_session), std::optional<std::string>("alpha"));
    EXPECT_EQ(found(std::nullopt, with_session), std::optional<std::string>("beta"));
    EXPECT_EQ(found(std::nullopt, HookInput{"unknown", false}), std::optional<std::string>());
    EXPECT_EQ(found(std::nullopt, HookInput{"shared", false}), std::optional<std::string>())
        << "two perches hold the session: neither is the one";
    EXPECT_EQ(found(std::nullopt, HookInput{"", false}), std::optional<std::string>());
    EXPECT_EQ(found(std::nullopt, HookInput{}), "<error>") << "no session_id";
    EXPECT_EQ(found("../alpha", with_session), "<error>");
    {
        // The variable decides although the input has no session_id, which is an error without it.
        testing::ScopedEnv named{"VESK_PERCH", "gamma"};
        EXPECT_EQ(found(std::nullopt, HookInput{}), std::optional<std::string>("gamma"));
    }
    {
        // An empty variable counts as unset, so the session decides again.
        testing::ScopedEnv empty{"VESK_PERCH", ""};
        EXPECT_EQ(found(std::nullopt, with_session), std::optional<std::string>("beta"));
    }
}

TEST(HookInputParse, TakesTheMembersItNeedsAndIgnoresTheRest) {
    const auto input = parse_hook_input(
        R"({"session_id":"s","transcript_path":"/t","cwd":"/","hook_event_name":"Stop",)"
        R"("stop_hook_active":true,"added_later":{"x":1}})");
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(*input, (HookInput{"s", true}));
    // The inputs fail for different reasons: no JSON at all, a value that is not an object, a
    // member of the wrong type, or more text after a complete object.
    for (const char* bad : {"", "garbage", "[1]", "null", R"({"session_id":7})",
                            R"({"stop_hook_active":"yes"})", "{} {}"}) {
        EXPECT_FALSE(parse_hook_input(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_hook_input("{}"), (HookInput{}));
}

}  // namespace
}  // namespace vesk
