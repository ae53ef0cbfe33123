/*
 * Checks that hooks can be merged into a host's settings document and taken out again without
 * disturbing the rest of it. vesk_hooks builds the entries for an executable path and a mail
 * route, add_hooks merges them into a JSON document, and remove_hooks finds them again by the form
 * of their command, with no list of entries passed in. Both edits give a nested result: an error
 * for a document of unexpected shape, an empty inner value when nothing had to change, otherwise
 * the new document and its list of changes. Documents are mostly compared through dump(), so
 * member order counts too.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/hook_install.hpp"

namespace vesk {
namespace {

using nlohmann::ordered_json;

// The blocking pair: `hook idle` on Stop and `hook session-start` on SessionStart. The route has
// to be named, because vesk_hooks without one puts the wake hook on Stop.
const auto OURS = vesk_hooks("/opt/vesk/bin/vesk", std::nullopt, MailRoute::Blocking);

// A document the user and the host have filled: other members, another Stop
// group and a SessionStart group with a matcher.
const ordered_json USER_DOCUMENT = ordered_json::parse(R"J({
  "permissions": {"allow": ["Bash(ls)"]
}
, "hooks" : {
    "PreToolUse" :
        [ {"matcher" : "Bash", "hooks" : [ {"type" : "command", "command" : "audit"} ]} ],
    "Stop" : [ {"hooks" : [ {"type" : "command", "command" : "notify-send done"} ]} ]
},
            "model" : "opus"
})J");

// Inside double quotes a POSIX shell still acts on a dollar sign, a backquote, a double quote and
// a backslash, so each of these gets a backslash. A space needs nothing beyond the quotes.
TEST(HookInstall, CommandsQuoteTheExecutableForTheShell) {
    struct Case {
        const char* exe;
        const char* idle;
    };
    for (const auto& c : {
             Case{"/usr/bin/vesk", R"("/usr/bin/vesk" hook idle)"},
             Case{"/home/a b/vesk", R"("/home/a b/vesk" hook idle)"},
             Case{R"(/x/$HOME/"q"/`v`/vesk)", R"("/x/\$HOME/\"q\"/\`v\`/vesk" hook idle)"},
             Case{R"(C:\Users\a\vesk.exe)", R"("C:\\Users\\a\\vesk.exe" hook idle)"},
         }) {
        const auto hooks = vesk_hooks(c.exe, std::nullopt, MailRoute::Blocking);
        ASSERT_EQ(hooks.size(), 2u);
        EXPECT_EQ(hooks[0], (HookEntry{"Stop", c.idle, false, std::nullopt}));
        EXPECT_EQ(hooks[1].event, "SessionStart");
        // Cuts the four characters of "idle" off the end and puts "session-start" there, so both
        // hooks must quote the executable in the same way.
        EXPECT_EQ(hooks[1].command,
                  std::string(c.idle).replace(std::string(c.idle).size() - 4, 4, "session-start"));
    }
}

// Stop already has a group, so ours goes after it; SessionStart is missing and is created after
// the existing events.
TEST(HookInstall, AddAppendsOurGroupsAndKeepsEverythingElseInOrder) {
    const auto added = add_hooks(USER_DOCUMENT, OURS);
    ASSERT_TRUE(added.has_value()) << added.error();
    ASSERT_TRUE(added->has_value());
    const auto& document = (*added)->document;
    const auto expected = ordered_json::parse(R"J({
  "permissions": {"allow": ["Bash(ls)"]
}
, "hooks" : {
    "PreToolUse" :
        [ {"matcher" : "Bash", "hooks" : [ {"type" : "command", "command" : "audit"} ]} ],
    "Stop" : [
        {"hooks" : [ {"type" : "command", "command" : "notify-send done"} ]},
        {"hooks" : [ {"type" : "command", "command" : "\"/opt/vesk/bin/vesk\" hook idle"} ]}
    ],
    "SessionStart" : [ {
        "hooks" : [ {"type" : "command", "command" : "\"/opt/vesk/bin/vesk\" hook session-start"} ]
    } ]
},
            "model" : "opus"
})J");
    // dump() shows member order, which == on ordered_json also compares.
    EXPECT_EQ(document.dump(), expected.dump());
    EXPECT_EQ((*added)->changes,
              (std::vector<std::string>{"added Stop: \"/opt/vesk/bin/vesk\" hook idle",
                                        "added SessionStart: \"/opt/vesk/bin/vesk\" hook "
                                        "session-start"}));
    // Twice is once.
    const auto again = add_hooks(document, OURS);
    ASSERT_TRUE(again.has_value());
    // Success with an empty inner value: the document already holds both hooks, so there is
    // nothing to write back.
    EXPECT_FALSE(again->has_value());
    // Taken out again: the user's document as it was.
    const auto removed = remove_hooks(document);
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    // Equality here needs removal to clear up what it empties: the SessionStart array must go
    // entirely, while Stop stays for the user's own group.
    EXPECT_EQ((*removed)->document.dump(), USER_DOCUMENT.dump());
    EXPECT_EQ((*removed)->changes.size(), 2u);
}

TEST(HookInstall, AnEntryAlreadyRunningOurCommandInAnotherGroupCounts) {
    auto document = ordered_json::parse(R"({"hooks": {"Stop": [{"matcher": "", "hooks": [
        {"type": "command", "command": "first"},
        {"type": "command", "command": "\"/opt/vesk/bin/vesk\" hook idle"}]}]}})");
    const auto added = add_hooks(document, OURS);
    ASSERT_TRUE(added.has_value() && added->has_value());
    EXPECT_EQ((*added)->changes.size(), 1u);  // SessionStart only
    // The search looks at single hooks inside every group, so ours is found beside "first" under a
    // matcher and no second Stop group is added.
    EXPECT_EQ((*added)->document["hooks"]["Stop"].size(), 1u);
    // Removal takes our hook out of the shared group and leaves the other.
    const auto removed = remove_hooks((*added)->document);
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    EXPECT_EQ((*removed)->document.dump(),
              ordered_json::parse(R"({"hooks": {"Stop": [{"matcher": "", "hooks": [
        {"type": "command", "command": "first"}]}]}})")
                  .dump());
}

TEST(HookInstall, EmptyDocumentGetsOnlyHooksAndLosesThemAgain) {
    const auto added = add_hooks(ordered_json::object(), OURS);
    ASSERT_TRUE(added.has_value() && added->has_value());
    EXPECT_EQ((*added)->document.size(), 1u);
    const auto removed = remove_hooks((*added)->document);
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    // With its last event gone, the "hooks" member goes as well, rather than staying behind as an
    // empty object.
    EXPECT_EQ((*removed)->document, ordered_json::object());
    const auto nothing = remove_hooks(ordered_json::object());
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
}

// The directory is free, but the file name must be vesk, or vesk.exe in any letter case, and must
// stand in double quotes. The subcommand must fit its event: idle and wake belong to Stop,
// session-start to SessionStart. A leading exec is accepted only before wake, and a --host-timeout
// needs a whole number: 86400 passes, 9x does not.
TEST(HookInstall, OursAreCommandHooksOfOurShapeFromAnyPlace) {
    struct Case {
        const char* event;
        const char* command;
        bool ours;
    };
    for (const auto& c : {
             Case{"Stop", R"("/opt/vesk/bin/vesk" hook idle)", true},
             Case{"Stop", R"("C:\\Tools\\VESK.EXE" hook idle)", true},
             Case{"SessionStart", R"("/a b/vesk" hook session-start)", true},
             Case{"SessionStart", R"("/v/vesk" hook session-start --settings "/s \"x\".json")",
                  true},
             Case{"Stop", R"("/opt/vesk/bin/vesk" hook session-start)", false},
             Case{"Stop", R"("/opt/vesk/bin/vesk" hook idle --perch a)", false},
             Case{"Stop", R"("/opt/bin/vesker" hook idle)", false},
             Case{"Stop", R"(/opt/vesk/bin/vesk hook idle)", false},
             Case{"SessionStart", R"("/v/vesk" hook session-start --settings /s.json)", false},
             Case{"PreToolUse", R"("/v/vesk" hook idle)", false},
             Case{"Stop", R"("/v/vesk" hook wake)", true},
             Case{"Stop", R"("/v/vesk" hook wake --host-timeout 86400)", true},
             Case{"Stop", R"(exec "/v/vesk" hook wake --host-timeout 86400)", true},
             Case{"Stop", R"(exec "/v/vesk" hook idle)", false},
             Case{"SessionStart", R"(exec "/v/vesk" hook session-start)", false},
             Case{"Stop", R"("/v/vesk" hook wake --host-timeout)", false},
             Case{"Stop", R"("/v/vesk" hook wake --host-timeout 9x)", false},
             Case{"SessionStart", R"("/v/vesk" hook wake)", false},
         }) {
        EXPECT_EQ(is_vesk_command(c.event, c.command), c.ours) << c.event << ": " << c.command;
    }
}

TEST(HookInstall, AHookOfAnotherTypeWithOurCommandIsNotOurs) {
    // A prompt hook whose text happens to read like our command.
    const auto document = ordered_json::parse(R"({"hooks": {"Stop": [{"hooks": [
        {"type": "prompt", "command": "\"/opt/vesk/bin/vesk\" hook idle"}]}]}})");
    EXPECT_FALSE(remove_hooks(document)->has_value());
    const auto added = add_hooks(document, OURS);
    ASSERT_TRUE(added.has_value() && added->has_value());
    // The prompt hook does not count as ours being present, so a real command hook is added after
    // it.
    EXPECT_EQ((*added)->document["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ((*added)->document["hooks"]["Stop"][0], document["hooks"]["Stop"][0]);
}

TEST(HookInstall, AnotherPlacesPairIsReplacedAndEnvIsTakenOutOnRemoval) {
    const auto earlier =
        add_hooks(USER_DOCUMENT, vesk_hooks("/old/vesk", std::nullopt, MailRoute::Blocking));
    ASSERT_TRUE(earlier.has_value() && earlier->has_value());
    auto document = (*earlier)->document;
    // Two members that removal takes out and one, KEEP, that must survive it.
    document["env"] = ordered_json::parse(R"({"KEEP": "1", "VESK": "/old/vesk", "LIVE": "x"})");
    const auto moved = add_hooks(document, OURS);
    ASSERT_TRUE(moved.has_value() && moved->has_value());
    // Each event's old hook is taken out just before its new one goes in. No env line appears,
    // since adding leaves env alone.
    EXPECT_EQ((*moved)->changes,
              (std::vector<std::string>{"removed Stop: \"/old/vesk\" hook idle",
                                        "added Stop: \"/opt/vesk/bin/vesk\" hook idle",
                                        "removed SessionStart: \"/old/vesk\" hook session-start",
                                        "added SessionStart: \"/opt/vesk/bin/vesk\" hook "
                                        "session-start"}));
    const auto removed = remove_hooks((*moved)->document);
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    EXPECT_EQ((*removed)->changes.back(), "removed env: VESK, LIVE");
    auto expected = USER_DOCUMENT;
    expected["env"] = ordered_json::parse(R"({"KEEP": "1"})");
    // The env object stays because KEEP is still in it.
    EXPECT_EQ((*removed)->document.dump(), expected.dump());
}

// In turn: "hooks" is not an object, an event is not an array, a group is not an object. Each is
// an error in the outer result, unlike the empty inner value that means no change.
TEST(HookInstall, UnexpectedShapesAreRefused) {
    for (const char* text : {R"({"hooks": []})", R"({"hooks": {"Stop": {}}})",
                             R"({"hooks": {"SessionStart": ["x"]}})"}) {
        const auto document = ordered_json::parse(text);
        EXPECT_FALSE(add_hooks(document, OURS).has_value()) << text;
        EXPECT_FALSE(remove_hooks(document).has_value()) << text;
    }
    // Other events may hold anything.
    EXPECT_TRUE(add_hooks(ordered_json::parse(R"({"hooks": {"Other": 7}})"), OURS).has_value());
}

TEST(HookInstall, TheWakeHookRunsInTheBackgroundAndTheRoutesReplaceEachOther) {
    const auto wake = vesk_hooks("/opt/vesk/bin/vesk");
    const auto added = add_hooks(USER_DOCUMENT, wake);
    ASSERT_TRUE(added.has_value() && added->has_value());
    const auto& stop = (*added)->document["hooks"]["Stop"];
    ASSERT_EQ(stop.size(), 2u);
    // The timeout of 86400 stands both in the command's option and in the hook's own member.
    EXPECT_EQ(stop[1]["hooks"][0].dump(), ordered_json::parse(R"({"type": "command",
        "command": "exec \"/opt/vesk/bin/vesk\" hook wake --host-timeout 86400",
        "async": true, "asyncRewake": true, "timeout": 86400})")
                                              .dump());
    // The blocking route takes the wake hook's place, and back again; never both.
    const auto blocking = add_hooks((*added)->document, OURS);
    ASSERT_TRUE(blocking.has_value() && blocking->has_value());
    // SessionStart is not listed, as its hook is the same on both routes.
    EXPECT_EQ((*blocking)->changes,
              (std::vector<std::string>{
                  "removed Stop: exec \"/opt/vesk/bin/vesk\" hook wake --host-timeout 86400",
                  "added Stop: \"/opt/vesk/bin/vesk\" hook idle"}));
    const auto back = add_hooks((*blocking)->document, wake);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->document.dump(), (*added)->document.dump());
    // Our command without the background flags (edited by hand) is put right.
    auto edited = (*added)->document;
    // Index 1 is our group; the user's notify-send group keeps index 0.
    edited["hooks"]["Stop"][1]["hooks"][0].erase("asyncRewake");
    const auto fixed = add_hooks(edited, wake);
    ASSERT_TRUE(fixed.has_value() && fixed->has_value());
    // A matching command alone is not enough to count as present: the altered hook is replaced,
    // not joined by a second one.
    EXPECT_EQ((*fixed)->document.dump(), (*added)->document.dump());
    // Removal takes either route out.
    for (const auto& document : {(*added)->document, (*blocking)->document}) {
        const auto removed = remove_hooks(document);
        ASSERT_TRUE(removed.has_value() && removed->has_value());
        EXPECT_EQ((*removed)->document.dump(), USER_DOCUMENT.dump());
    }
}

}  // namespace
}  // namespace vesk
