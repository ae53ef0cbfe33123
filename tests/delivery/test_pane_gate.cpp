// When the listener may type into a pane: the shell names, the multiplexer's
// mode, a named program, and the first row of an agent's draft.
#include <gtest/gtest.h>

#include "delivery/pane_gate.hpp"

namespace vesk {
namespace {

// Table-driven checks of two pure decisions: whether a pane's state allows typing, and what an
// agent's draft holds on its first row. This helper builds the pane states for the first table;
// the second feeds in screen rows directly. In both, an empty optional and a string are distinct
// outcomes.
PaneState running(std::string program, bool in_mode = false) {
    PaneState state;
    state.id = "%1";
    state.program = std::move(program);
    state.in_mode = in_mode;
    return state;
}

TEST(PaneGate, ShellsModesAndOtherProgramsAreRefused) {
    struct Case {
        PaneState state;
        // An empty name means no program was asked for, so the shell check applies; naming bash
        // lets a bash pane through.
        std::string named;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {running("claude"), "", std::nullopt},
        {running("node"), "", std::nullopt},
        {running(""), "", std::nullopt},  // unknown: allowed unless a program is named
        {running("bash"), "", "runs bash, a shell"},
        {running("-bash"), "", "runs -bash, a shell"},
        {running("/bin/sh"), "", "runs /bin/sh, a shell"},
        {running("PWSH.EXE"), "", "runs PWSH.EXE, a shell"},
        {running("cmd.exe"), "", "runs cmd.exe, a shell"},
        {running("zsh"), "", "runs zsh, a shell"},
        {running("claude", true), "", "is in a mode of the multiplexer (copy mode)"},
        {running("claude"), "claude", std::nullopt},
        {running("Claude.exe"), "claude", std::nullopt},
        {running("node"), "claude", "runs node, not claude"},
        {running(""), "claude", "runs an unknown program, not claude"},
        {running("bash"), "bash", std::nullopt},  // named on purpose
    };
    for (const auto& c : cases) {
        // The whole message is compared, so it must keep the program as reported: PWSH.EXE matches
        // as a shell but is not lowercased.
        EXPECT_EQ(pane_refusal(c.state, c.named), c.refusal) << c.state.program << "/" << c.named;
    }
}

TEST(PaneGate, DraftFirstRowIsReadAfterThePrompt) {
    using Rows = std::vector<std::string>;
    // An empty string means a prompt with nothing typed, while nullopt means no prompt was found.
    // With two prompts the lower one counts, giving "new", and ">" without a following space is no
    // prompt.
    const std::pair<Rows, std::optional<std::string>> cases[] = {
        {{"| earlier", "", "> ", "-- idle --"}, ""},
        {{"| earlier", "> half typed", "  second row", "-- idle --"}, "half typed"},
        {{"╭────╮", "│ > typed here   │", "╰────╯", "  ? for shortcuts"}, "typed here"},
        {{"╭────╮", "│ >              │", "╰────╯"}, ""},
        {{"> older prompt line", "\u276f new"}, "new"},
        {{"no prompt here", "at all"}, std::nullopt},
        {{">not a prompt"}, std::nullopt},
    };
    for (const auto& [rows, first] : cases) EXPECT_EQ(draft_first_row(rows), first) << rows[1];
}

}  // namespace
}  // namespace vesk
