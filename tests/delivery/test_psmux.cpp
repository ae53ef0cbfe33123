/*
 * Pins down two parts of message delivery: finding psmux.exe below the directory named by
 * RUQ_HOME, and wrapping a sender and body into the text that is typed into a pane. The lookup
 * tests each give Psmux::make() its own temporary home and check the path or the error it returns.
 * The framing test needs no file system and compares whole strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "delivery/psmux_executable.hpp"
#include "perch/file_names.hpp"
#include "spool/frame.hpp"
#include "support/fixtures.hpp"

namespace vesk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Psmux, MissingExecutableIsNotFoundAndNamesThePath) {
    TempDir home;
    ScopedEnv env("RUQ_HOME", home.path().string());

    const auto psmux = Psmux::make();
    ASSERT_FALSE(psmux.has_value());
    EXPECT_EQ(psmux.error().kind, std::errc::no_such_file_or_directory);
    EXPECT_EQ(psmux.error().message,
              "psmux.exe not found at " + (home.path() / BIN_DIR_NAME / PSMUX_EXE).string());
    // In the system's own form: H\bin\psmux.exe on Windows, H/bin/psmux.exe elsewhere.
    const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    // Spelled with literals where the check above uses the constants, so a changed BIN_DIR_NAME or
    // PSMUX_EXE fails here.
    EXPECT_TRUE(psmux.error().message.ends_with(home.path().string() + separator + "bin" +
                                                separator + "psmux.exe"))
        << psmux.error().message;
    // The test never creates this directory: make() does, even when it then reports the executable
    // missing.
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / BIN_DIR_NAME));
}

TEST(Psmux, AnyEntryNamedPsmuxExeIsAccepted) {
    // Only presence is checked: an empty file and a directory both count.
    for (const bool as_directory : {false, true}) {
        TempDir home;
        ScopedEnv env("RUQ_HOME", home.path().string());
        const auto exe = home.path() / BIN_DIR_NAME / PSMUX_EXE;
        std::filesystem::create_directories(home.path() / BIN_DIR_NAME);
        if (as_directory) {
            std::filesystem::create_directory(exe);
        } else {
            testing::write_bytes(exe, "");
        }

        const auto psmux = Psmux::make();
        ASSERT_TRUE(psmux.has_value()) << psmux.error().message;
        EXPECT_EQ(psmux->path(), exe);
    }
}

TEST(Psmux, FramesByteForByte) {
    using namespace std::string_literals;
    struct Case {
        std::string sender;
        std::string body;
        std::string framed;
    };
    // The s suffix keeps the NUL cases whole: a plain "n\0l" would convert to a std::string
    // holding just "n".
    const Case cases[] = {
        {"alice", "hello world", "--- [INCOMING] message from alice ---\nhello world"},
        {"", "", "--- [INCOMING] message from  ---\n"},
        // Passed through unchanged: line breaks, a sentinel in the body, NUL bytes.
        {"bob", "line 1\r\nline 2\n", "--- [INCOMING] message from bob ---\nline 1\r\nline 2\n"},
        {"a b", "--- [INCOMING] x", "--- [INCOMING] message from a b ---\n--- [INCOMING] x"},
        {"n\0l"s, "x\0y"s, "--- [INCOMING] message from n\0l ---\nx\0y"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_message(c.sender, c.body), c.framed);
    }
    EXPECT_EQ(INCOMING_SENTINEL, "--- [INCOMING]");
    // Three dashes, a space and the ten characters of [INCOMING]; no trailing space is included.
    EXPECT_EQ(INCOMING_SENTINEL.size(), 14u);
}

}  // namespace
}  // namespace vesk
