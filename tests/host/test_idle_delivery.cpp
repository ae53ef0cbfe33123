/*
 * Exercises the hook that runs when an agent goes idle, against real spool files in a temporary
 * home. Pending messages are framed, joined into one JSON block decision and passed to an output
 * callback; what the callback returns settles whether they stay delivered or go back to pending.
 * Before that, the perch is worked out from an option, a variable or the session, and a count of
 * blocks kept per session in the perch directory is compared with the host's cap. The size of the
 * printed decision limits how many messages go out at once, and a message too long by itself goes
 * into a file that the decision names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "host/host_files.hpp"
#include "host/idle_delivery.hpp"
#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "spool/frame.hpp"
#include "spool/prune.hpp"
#include "spool/spool.hpp"
#include "spool/spool_files.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The id and session are pasted into the JSON unescaped, so they must not contain quotes,
// backslashes or control characters.
std::string record(std::string_view id, std::string_view session) {
    return R"({"vesk_id":")" + std::string(id) +
           R"(","started":"s","mode":"live","pid":1,"session_id":")" + std::string(session) +
           R"(","state":"live"})";
}

// The perch the tests deliver for.
const PerchId ALPHA = PerchId::parse("alpha").value();

// The first Stop of a turn for alpha's session.
const IdleTurn FIRST_STOP{"sess-1", false, DEFAULT_STOP_BLOCK_CAP};

// A home with the perch "alpha" live on session "sess-1", its companion ready.
class IdleDeliveryTest : public ::testing::Test {
  protected:
    // The body runs after the member initializers below, so veskery_ already points into the
    // temporary home.
    IdleDeliveryTest() {
        add_perch("alpha", "sess-1");
        fs::create_directories(veskery_ / "alpha-psyche");
        testing::write_bytes(veskery_ / "alpha-psyche" / COMPANION_READY, "");
    }

    // Makes only the directory and its record. The spool is left out on purpose: a test below
    // checks that an idle with no mail does not create one.
    void add_perch(std::string_view id, std::string_view session) {
        fs::create_directories(veskery_ / id);
        testing::write_bytes(veskery_ / id / PERCH_RECORD_FILE, record(id, session));
    }

    // A count that cannot be read becomes 999, a number no test expects, so a failure shows up as
    // a mismatch and cannot pass for an empty spool.
    std::size_t pending() const {
        const auto count = pending_count("alpha", veskery_);
        return count ? static_cast<std::size_t>(*count) : 999;
    }

    // Must stay the first member: ruq_home_ and veskery_ are built from it. Members are destroyed
    // in reverse order, so the variables are restored before the directory object goes.
    testing::TempDir home_;
    // deliver_on_idle is given no directory, so the variable is what leads it to this home.
    testing::ScopedEnv ruq_home_{"RUQ_HOME", home_.path().string()};
    // Cleared, so that a value in the environment of whoever runs the tests cannot name a perch
    // ahead of the session lookup.
    testing::ScopedEnv perch_env_{"VESK_PERCH", std::nullopt};
    testing::ScopedEnv guard_{"VESK_ECHO_COMMUNE", std::nullopt};
    fs::path veskery_ = home_ / VESKERY_DIR_NAME;
};

TEST(IdleDecision, ReasonHoldsEveryFramedMessageInOrder) {
    const std::vector<SpooledMessage> messages = {{1, "bob", "first\nline", 10, false},
                                                  {2, "", "no sender \"quoted\"", 11, true}};
    const auto text = block_decision(messages);
    ASSERT_TRUE(text.ends_with("}\n"));
    // find gives the first line feed. When that is the last byte, the one inside "first\nline"
    // must have been written as an escape.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    const auto decision = nlohmann::ordered_json::parse(text);
    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    expected["decision"] = "block";
    expected["reason"] =
        frame_message("bob", "first\nline") + "\n" + frame_message("", "no sender \"quoted\"");
    // ordered_json compares members in order, so this also requires "decision" to come before
    // "reason" and rules out further members.
    EXPECT_EQ(decision, expected);
    EXPECT_FALSE(decision.contains("continue"));
}

TEST_F(IdleDeliveryTest, DeliversEveryPendingMessageAndLeavesTheSentinel) {
    ASSERT_TRUE(spool_message("alpha", "bob", "hello", veskery_).has_value());
    // A deferred message goes out at idle along with the ordinary ones, in the order they were
    // spooled.
    ASSERT_TRUE(spool_message_deferred("alpha", "carol", "later", veskery_).has_value());
    std::string written;
    const auto done = deliver_on_idle(ALPHA, FIRST_STOP, [&](std::string_view text) {
        // Copied into a string, so that the text can be parsed after the call without relying on
        // the view.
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
    const auto done = deliver_on_idle(ALPHA, FIRST_STOP, [&](std::string_view) {
        called = true;
        return std::expected<void, std::string>();
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->delivered, 0u);
    // With no mail the callback is not called even with an empty text, so no decision reaches the
    // host.
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(veskery_ / "alpha" / SPOOL_FILE)) << "no spool is created";
    EXPECT_TRUE(fs::exists(veskery_ / "alpha-psyche" / MORE_DONE_SENTINEL))
        << "the companion hears of an idle agent without mail too";
}

TEST_F(IdleDeliveryTest, FailedOutputPutsTheMessagesBack) {
    ASSERT_TRUE(spool_message("alpha", "bob", "hello", veskery_).has_value());
    ASSERT_TRUE(spool_message_deferred("alpha", "bob", "later", veskery_).has_value());
    const auto done = deliver_on_idle(ALPHA, FIRST_STOP, [](std::string_view) {
        return std::expected<void, std::string>(std::unexpected("disk full"));
    });
    ASSERT_FALSE(done.has_value());
    // The callback's own error comes first, then what became of the messages.
    EXPECT_EQ(done.error(), "disk full; 2 messages put back to pending");
    EXPECT_EQ(pending(), 2u);
    // And the next idle hands them out.
    std::string written;
    // The same first Stop again: the failed attempt must not keep the retry from blocking.
    ASSERT_TRUE(deliver_on_idle(ALPHA, FIRST_STOP, [&](std::string_view text) {
                    written = text;
                    return std::expected<void, std::string>();
                }).has_value());
    // "later" was the deferred one, so this shows that a deferred message is still deliverable
    // after being put back.
    EXPECT_NE(written.find("later"), std::string::npos);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(IdleDeliveryTest, PerchComesFromTheOptionTheVariableOrTheSession) {
    add_perch("beta", "sess-2");
    add_perch("gamma", "shared");
    add_perch("delta", "shared");
    const HookInput with_session{"sess-2", false};
    // The perch found, or "<error>" when idle_perch failed.
    const auto found = [](std::optional<std::string> given, const HookInput& input) {
        // A malformed name fails here, before any lookup. No name at all is a success that leaves
        // the choice to idle_perch and the session.
        const auto named = named_hook_perch(given);
        if (!named) return std::optional<std::string>("<error>");
        auto perch = idle_perch(*named, input);
        // A perch, or a line saying why there is none: never both, never neither.
        if (perch && perch->perch.has_value() != perch->why_none.empty()) {
            return std::optional<std::string>("<both or neither>");
        }
        if (!perch) return std::optional<std::string>("<error>");
        return perch->perch ? std::optional(perch->perch->str()) : std::nullopt;
    };
    EXPECT_EQ(found("alpha", with_session), std::optional<std::string>("alpha"));
    EXPECT_EQ(found(std::nullopt, with_session), std::optional<std::string>("beta"));
    // A session that no perch holds is an ordinary outcome with a reason, not an error.
    EXPECT_EQ(found(std::nullopt, HookInput{"unknown", false}), std::optional<std::string>());
    EXPECT_EQ(found(std::nullopt, HookInput{"shared", false}), std::optional<std::string>())
        << "two perches hold the session: neither is the one";
    // An empty session id is present but matches no perch, so it gives no perch; an absent one, in
    // the next check, is an error.
    EXPECT_EQ(found(std::nullopt, HookInput{"", false}), std::optional<std::string>());
    EXPECT_EQ(found(std::nullopt, HookInput{}), "<error>") << "no session_id";
    {
        testing::ScopedEnv named{"VESK_PERCH", "gamma"};
        // Once a perch is named, the missing session_id no longer matters.
        EXPECT_EQ(found(std::nullopt, HookInput{}), std::optional<std::string>("gamma"));
        EXPECT_EQ(found("alpha", HookInput{}), std::optional<std::string>("alpha"))
            << "the option before the variable";
    }
    // A malformed option is an error even though the session would have led to beta: there is no
    // falling back to the next source.
    EXPECT_EQ(found("../alpha", with_session), "<error>");
    {
        testing::ScopedEnv named{"VESK_PERCH", "../alpha"};
        EXPECT_EQ(found(std::nullopt, with_session), "<error>");
        EXPECT_EQ(named_hook_perch(std::nullopt).error(), "invalid perch id \"../alpha\"");
    }
    {
        // An empty variable counts as unset, so the session decides.
        testing::ScopedEnv empty{"VESK_PERCH", ""};
        EXPECT_EQ(found(std::nullopt, with_session), std::optional<std::string>("beta"));
    }
}

// Records what a delivery writes.
struct Written {
    std::string text;
    // The callback holds a pointer to this object, so the object must outlive it and stay in
    // place. Text is appended, so one object used for two deliveries holds both.
    HookOutput output() {
        return [this](std::string_view bytes) {
            text += bytes;
            return std::expected<void, std::string>();
        };
    }
};

// With a cap of 2 the kept count goes 1, 2, then the third Stop is held back and the count starts
// over. The fourth makes it 1. The fifth is not active and must begin a new count at 1: were it to
// go on to 2, the sixth would be held back instead of blocking.
TEST_F(IdleDeliveryTest, BlocksStopAtTheHostsCapAndTheCountStartsAgain) {
    // Mail is always waiting; the host honours two blocks in a row.
    const struct {
        bool active;
        bool blocks;
    } stops[] = {
        {false, true},                                // the turn's first Stop
        {true, true},                                 // the agent went on because of it
        {true, false},                                // a third block would be discarded: held back
        {true, true},                                 // (a new count: the host ended the turn)
        {false, true},                                // a new turn
        {true, true},  {true, false}, {false, true},  // a user's prompt started the next turn
    };
    int k = 0;
    for (const auto& stop : stops) {
        ASSERT_TRUE(spool_message("alpha", "bob", "m" + std::to_string(k), veskery_).has_value());
        Written written;
        const auto done =
            deliver_on_idle(ALPHA, IdleTurn{"sess-1", stop.active, 2}, written.output());
        ASSERT_TRUE(done.has_value()) << done.error();
        // Only "above zero", because the Stop after a held-back one hands out two messages, the
        // old and the new.
        EXPECT_EQ(done->delivered > 0, stop.blocks) << "stop " << k;
        EXPECT_EQ(done->held_back, !stop.blocks) << "stop " << k;
        EXPECT_EQ(written.text.empty(), !stop.blocks) << "stop " << k;
        // No two Stops in a row are held back, so exactly the one message just spooled is left
        // waiting.
        EXPECT_EQ(pending(), stop.blocks ? 0u : 1u) << "stop " << k;
        ++k;
    }
    EXPECT_EQ(pending(), 0u) << "held back, then handed out at the next Stop";
    // Another session's count does not hold this one back.
    Written written;
    ASSERT_TRUE(deliver_on_idle(ALPHA, IdleTurn{"sess-1", true, 2}, written.output()));
    const auto other = deliver_on_idle(ALPHA, IdleTurn{"sess-2", true, 1}, written.output());
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->held_back);
}

// The count has to be a whole number, not negative, in a complete JSON document that names this
// session. Spacing, member order and unknown members do not matter, and a count above the cap,
// such as 5, holds back like one equal to it.
TEST_F(IdleDeliveryTest, OnlyAWellFormedCountOfThisSessionHoldsBack) {
    // With a cap of 2, a kept count of 2 for this session holds the next
    // block back; any other file counts as no block yet.
    const struct {
        std::string_view file;
        bool held_back;
    } cases[] = {
        {R"({"session_id":"sess-1","blocks":2})", true},
        {R"({ "blocks" : 5, "session_id" : "sess-1", "extra": [1] })", true},
        {R"({"session_id":"sess-2","blocks":2})", false},
        {R"({"session_id":"sess-1","blocks":"2"})", false},
        {R"({"session_id":"sess-1","blocks":-2})", false},
        {R"({"session_id":"sess-1","blocks":2.0})", false},
        {R"({"session_id":"sess-1"})", false},
        {R"({"session_id":"sess-1","blocks":2)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Written anew each round, replacing whatever count the previous delivery kept.
        testing::write_bytes(veskery_ / "alpha" / STOP_BLOCKS_FILE, std::string(c.file));
        ASSERT_TRUE(spool_message("alpha", "bob", "hello", veskery_).has_value());
        Written written;
        const auto done = deliver_on_idle(ALPHA, IdleTurn{"sess-1", true, 2}, written.output());
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(done->held_back, c.held_back) << c.file;
        // A held-back message is still pending; draining it lets the next round start with an
        // empty spool.
        if (done->held_back) {
            auto drained = drain_all("alpha", veskery_);
            ASSERT_TRUE(drained.has_value());
        }
    }
}

TEST_F(IdleDeliveryTest, ACountThatCannotBeKeptPutsTheMessagesBack) {
    // A directory at that path defeats the write even for a user whom permission bits would not
    // stop.
    fs::create_directories(veskery_ / "alpha" / STOP_BLOCKS_FILE);  // a directory: unwritable
    ASSERT_TRUE(spool_message("alpha", "bob", "hello", veskery_).has_value());
    Written written;
    const auto done = deliver_on_idle(ALPHA, FIRST_STOP, written.output());
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find(STOP_BLOCKS_FILE), std::string::npos) << done.error();
    // The count is kept before anything is written, so the host never receives a block that the
    // count does not include.
    EXPECT_EQ(written.text, "");
    EXPECT_EQ(pending(), 1u);
}

// The whole value must be a positive number. Anything else gives the default of 8, so "4 " with
// its trailing blank yields 8 and not 4.
TEST(IdleDecision, TheBlockCapComesFromTheHostsVariableWhenPositive) {
    const struct {
        std::optional<std::string_view> value;
        std::size_t cap;
    } cases[] = {{std::nullopt, 8}, {"3", 3}, {"20", 20}, {"0", 8},
                 {"-1", 8},         {"x", 8}, {"", 8},    {"4 ", 8}};
    for (const auto& c : cases) {
        // Restored at the end of each round; an empty optional stands for the variable being
        // unset.
        testing::ScopedEnv cap{STOP_BLOCK_CAP_VARIABLE, c.value};
        EXPECT_EQ(stop_block_cap(), c.cap) << c.value.value_or("(unset)");
    }
}

TEST(IdleDecision, OnlyWholeMessagesThatFitUnderTheOutputCap) {
    // Quotes, backslashes and line feeds take two characters each in the
    // decision; a byte of another script one or more.
    const std::string escaped(1000, '"');
    // Each body of 1000 quotes prints as 2000 characters, so four messages take 8000 and five take
    // 10000, plus their frames. The cap lies between the two totals.
    const std::vector<SpooledMessage> messages(12, SpooledMessage{1, "bob", escaped, 0, false});
    const auto fit = messages_that_fit(messages);
    EXPECT_EQ(fit, 4u);
    const std::vector<SpooledMessage> taken(messages.begin(), messages.begin() + fit);
    // The closing line feed is not counted against the cap, hence the minus one here and below.
    EXPECT_LT(block_decision(taken).size() - 1, HOST_OUTPUT_CAP);
    // One message more reaches the cap, which shows that four is the largest number that fits and
    // not merely one that does.
    const std::vector<SpooledMessage> more(messages.begin(), messages.begin() + fit + 1);
    EXPECT_GE(block_decision(more).size() - 1, HOST_OUTPUT_CAP);
    // A first message too long by itself gives 0, the same answer as an empty list, so a caller
    // has to tell the two apart.
    EXPECT_EQ(
        messages_that_fit({SpooledMessage{1, "bob", std::string(HOST_OUTPUT_CAP, 'x'), 0, false}}),
        0u);
    EXPECT_EQ(messages_that_fit({}), 0u);
}

// A batch whose printed decision (line feed not counted) is `printed` bytes
// long: `count` messages, their bodies with characters the decision escapes,
// the last one's body padded to land on the length; then one more message,
// so that the batch never runs short of messages.
std::vector<SpooledMessage> batch_printing(std::size_t count, std::size_t printed) {
    // count must be at least 1, since the last message is the one padded.
    std::vector<SpooledMessage> messages;
    for (std::size_t i = 0; i < count; ++i) {
        // Each body holds two quotes and a line feed, so it prints three characters longer than it
        // is: the 13 of the first become 16.
        messages.push_back(SpooledMessage{static_cast<std::int64_t>(i + 1), "bob",
                                          "line \"" + std::to_string(i) + "\"\nnext", 0, false});
    }
    // Measured before padding. An "x" is not escaped, so each one adds exactly one printed byte.
    // The target must not be below the unpadded length, or the unsigned subtraction wraps round.
    const std::size_t short_of = printed - (block_decision(messages).size() - 1);
    messages.back().body += std::string(short_of, 'x');
    // Added after the measuring, so it does not count towards the printed length.
    messages.push_back(
        SpooledMessage{static_cast<std::int64_t>(count + 1), "bob", "tail", 0, false});
    return messages;
}

// The decision has to stay strictly below the cap. At one byte under, all 60 fit and the tail does
// not. At the cap itself only the padded last message drops out, leaving 59; with a single message
// nothing is left.
TEST(IdleDecision, ADecisionOfExactlyTheCapIsNotPrinted) {
    // Many messages: every separating line feed is two characters of the
    // decision, so counting one would let a batch past the cap.
    const struct {
        std::size_t count;
        std::size_t printed;
        std::size_t fit;
    } cases[] = {
        {1, HOST_OUTPUT_CAP - 1, 1},   {1, HOST_OUTPUT_CAP, 0},   {1, HOST_OUTPUT_CAP + 1, 0},
        {60, HOST_OUTPUT_CAP - 1, 60}, {60, HOST_OUTPUT_CAP, 59}, {60, HOST_OUTPUT_CAP + 1, 59},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " messages printing " + std::to_string(c.printed));
        const auto messages = batch_printing(c.count, c.printed);
        const std::vector<SpooledMessage> batch(messages.begin(), messages.begin() + c.count);
        // Checks the batch itself first, so that a wrong length is not mistaken for a wrong fit.
        // The extra one is the closing line feed.
        ASSERT_EQ(block_decision(batch).size(), c.printed + 1);
        EXPECT_EQ(messages_that_fit(messages), c.fit);
    }
}

TEST_F(IdleDeliveryTest, AMessageTooLongForAnyDecisionIsHeldWholeInAFile) {
    std::string body = "\u00e9";  // a two-byte character first, cut nowhere inside
    // At least three times the cap, so no escaping or framing is needed to make it too long.
    for (int k = 0; body.size() < 3 * HOST_OUTPUT_CAP; ++k)
        body += "line " + std::to_string(k) + "\n";
    ASSERT_TRUE(spool_message("alpha", "bob", body, veskery_).has_value());
    ASSERT_TRUE(spool_message("alpha", "carol", "short", veskery_).has_value());
    Written first;
    const auto done = deliver_on_idle(ALPHA, FIRST_STOP, first.output());
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->delivered, 1u) << "the long one alone";
    EXPECT_LT(first.text.size() - 1, HOST_OUTPUT_CAP);
    const auto reason = nlohmann::json::parse(first.text)["reason"].get<std::string>();
    // The long message is the first in a new spool, so its number is 1.
    const auto file = held_message_file(veskery_ / "alpha", 1);
    // The decision still opens with the sender's frame and the start of the body, so the agent
    // sees what the file is about. The first 100 bytes are the two-byte character and 98 plain
    // ones, so the cut splits nothing.
    EXPECT_TRUE(reason.starts_with(frame_message("bob", body.substr(0, 100)))) << reason;
    EXPECT_NE(reason.find(file.string()), std::string::npos) << reason;
    // The file holds the framed message from its first byte, not just the part that the decision
    // left out.
    EXPECT_EQ(testing::read_bytes(file), frame_message("bob", body));
    // The short message waits for the next block, as the long one goes out alone.
    EXPECT_EQ(pending(), 1u);
    // The next block takes the rest; prune removes the file with the row.
    Written second;
    ASSERT_TRUE(deliver_on_idle(ALPHA, IdleTurn{"sess-1", true, 8}, second.output()));
    EXPECT_NE(second.text.find("short"), std::string::npos);
    // Delivered messages keep their row until the spool is pruned, and the file stays as long as
    // the row does. Pruning the spool therefore has to come before removing the files.
    EXPECT_EQ(remove_pruned_held_messages(ALPHA, veskery_), std::size_t{0}) << "still in the spool";
    EXPECT_TRUE(fs::exists(file));
    ASSERT_TRUE(prune_delivered("alpha", std::nullopt, veskery_).has_value());
    EXPECT_EQ(remove_pruned_held_messages(ALPHA, veskery_), std::size_t{1});
    EXPECT_FALSE(fs::exists(file));
}

// Unknown members of any type are skipped, so a host that sends more does not break the hook.
TEST(HookInputParse, TakesTheMembersItNeedsAndIgnoresTheRest) {
    const auto input = parse_hook_input(
        R"({"session_id":"s","transcript_path":"/t","cwd":"/","hook_event_name":"Stop",)"
        R"("stop_hook_active":true,"added_later":{"x":1}})");
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(*input, (HookInput{"s", true}));
    // Input is refused when it is not one complete JSON object, or when a member that is needed
    // has the wrong type. In the last text, a second document after the first is enough.
    for (const char* bad : {"", "garbage", "[1]", "null", R"({"session_id":7})",
                            R"({"stop_hook_active":"yes"})", "{} {}"}) {
        EXPECT_FALSE(parse_hook_input(bad).has_value()) << bad;
    }
    // Both members may be absent. A missing session_id matters only later, in idle_perch, when no
    // perch was named.
    EXPECT_EQ(parse_hook_input("{}"), (HookInput{}));
}

}  // namespace
}  // namespace vesk
