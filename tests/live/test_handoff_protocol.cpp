// What a wrapper and its successor agree on before the exec: the probe's
// answer and how it is judged, and the carried descriptors' text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/handoff_protocol.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

// Carries a value through carried_text and parse_carried and expects it back unchanged. The text
// opens with the word 1 and then holds one word for each descriptor present, in a fixed order; an
// absent one leaves no word, so 9 and 11 with nothing between give "1 live=9 pane=11".
TEST(CarriedDescriptors, TheTextNamesWhatIsCarriedAndReadsBackTheSame) {
    const CarriedDescriptors all{5, 6, 7, platform::CarriedTerminal{8, 4242}, "00ff1a"};
    EXPECT_EQ(carried_text(all), "1 live=5 perch=6 pane=7 terminal=8:4242 mode=00ff1a");
    EXPECT_EQ(parse_carried(carried_text(all)), all);
    const CarriedDescriptors some{9, std::nullopt, 11, std::nullopt, std::nullopt};
    EXPECT_EQ(carried_text(some), "1 live=9 pane=11");
    EXPECT_EQ(parse_carried(carried_text(some)), some);
    // With nothing to carry, the leading 1 still stands, and it parses to an empty set rather than
    // to a refusal.
    EXPECT_EQ(carried_text({}), "1");
    EXPECT_EQ(parse_carried("1"), CarriedDescriptors{});
    // Words in another order are the same descriptors.
    EXPECT_EQ(parse_carried("1 pane=11 live=9"), some);
}

// A single bad word spoils the whole text: parse_carried returns nullopt, never the descriptors it
// had read so far. Numbers have one spelling only, so a sign or a leading zero is refused, as are
// repeated words, stray spaces and mode digits that are uppercase or odd in number.
TEST(CarriedDescriptors, TextThatIsNotExactlyTheProtocolIsRefusedWhole) {
    for (const std::string text : {
             "",
             "2 live=5",
             "01 live=5",
             "x live=5",
             "1  live=5",
             "1 live=5 ",
             "1 live=5 live=6",
             "1 live=",
             "1 live=-1",
             "1 live=+5",
             "1 live=05",
             "1 live=2147483648",
             "1 live=99999999999999999999",
             "1 lock=5",
             "1 live",
             "1 terminal=8",
             "1 terminal=8:0",
             "1 terminal=:5",
             "1 terminal=8:5:6",
             "1 terminal=8:2147483648",
             "1 terminal=8:1 terminal=9:2",
             "1 mode=",
             "1 mode=abc",
             "1 mode=00FF",
             "1 mode=0g",
             "1 mode=00 mode=11",
         }) {
        EXPECT_EQ(parse_carried(text), std::nullopt) << '"' << text << '"';
    }
    // The largest descriptor accepted is 2147483647; the list above refuses 2147483648, one
    // higher.
    EXPECT_TRUE(parse_carried("1 live=2147483647").has_value());
}

// probe_refusal returns nullopt to accept a candidate, otherwise the reason and whether to try
// again.
TEST(HandoffProbe, OnlyTheExactAnswerOfASuccessfulRunAcceptsTheCandidate) {
    const auto line = handoff_probe_line();
    EXPECT_EQ(line, "vesk handoff: state 1, carried 1");
    using Ran = std::expected<platform::ProgramResult, std::error_code>;
    // The line comes without its newline, and the answer must end with exactly one: the cases
    // below refuse both none and two.
    EXPECT_EQ(probe_refusal(Ran(platform::ProgramResult{0, line + "\n", ""})), std::nullopt);
    // What the candidate writes to its error stream does not count against it.
    EXPECT_EQ(probe_refusal(Ran(platform::ProgramResult{0, line + "\n", "a warning\n"})),
              std::nullopt);
    struct Case {
        Ran ran;
        std::string why;
        // Stays false except for a busy executable, the one refusal here that may pass by itself.
        bool again_at_next_pulse = false;
    };
    for (const auto& [ran, why, again] : std::vector<Case>{
             {Ran(std::unexpected(std::make_error_code(std::errc::timed_out))),
              "did not answer the handoff probe within 5000 ms"},
             {Ran(std::unexpected(std::make_error_code(std::errc::executable_format_error))),
              "cannot be run: "},
             // Open for writing (an install in place): it may run once that ends.
             {Ran(std::unexpected(std::make_error_code(std::errc::text_file_busy))),
              "cannot be run: ", true},
             {platform::ProgramResult{-1, "", ""}, "ended by a signal"},
             {platform::ProgramResult{109, "", "unknown option"}, "ended with status 109"},
             {platform::ProgramResult{0, "", ""}, "answered the handoff probe with \"\""},
             {platform::ProgramResult{0, line, ""}, "answered"},
             {platform::ProgramResult{0, line + "\n\n", ""}, "answered"},
             {platform::ProgramResult{0, "vesk handoff: state 2, carried 1\n", ""},
              "with \"vesk handoff: state 2, carried 1\""},
         }) {
        const auto refused = probe_refusal(ran);
        ASSERT_TRUE(refused.has_value()) << why;
        // The expected text is only a part of the reason, so system error wording may follow
        // "cannot be run: ".
        EXPECT_NE(refused->why.find(why), std::string::npos) << refused->why;
        EXPECT_EQ(refused->again_at_next_pulse, again) << refused->why;
    }
}

#ifndef _WIN32
TEST(HandoffProbe, ATruncatedExecutableIsRefusedAndTheBuiltOneAccepted) {
    testing::TempDir dir;
    const auto whole = testing::read_bytes(VESK_CLI_PATH);
    const auto cut = dir / "vesk";
    testing::write_bytes(cut, whole.substr(0, whole.size() / 3));
    // Without the execute permission the refusal would come from the file's mode and not from its
    // missing two thirds.
    std::filesystem::permissions(cut, std::filesystem::perms::owner_all);
    const auto refused = probe_successor(cut);
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->why.empty());
    EXPECT_EQ(probe_successor(VESK_CLI_PATH), std::nullopt);
    // A path with no file gives a refusal too, not an acceptance.
    EXPECT_TRUE(probe_successor(dir / "missing").has_value());
}
#endif

}  // namespace
}  // namespace vesk
