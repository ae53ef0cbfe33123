// Runs the built vesk executable in a throwaway home for the end-to-end tests
// of the tool. Header only: each test file that includes it is built with
// VESK_CLI_PATH, the path of the executable (the environment variable
// VESK_CLI overrides it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "perch/file_names.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace vesk::testing {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Where the tool's standard input comes from.
enum class CliInput {
    Text,       // the given text, from a file
    Closed,     // no descriptor 0 at all
    Directory,  // a directory, which cannot be read
};

// Where the tool's standard output goes.
enum class CliOutput {
    File,        // a file the test reads afterwards
    Full,        // /dev/full: every write fails with "no space"
    ClosedPipe,  // a pipe whose read end was closed before the tool started
    Closed,      // no descriptor 1 at all
};

// The vesk executable the tests run: VESK_CLI when set, else the one this
// test was built with. Read as ScopedEnv sets it: on Windows, std::getenv
// would not see a change made after the program started.
inline std::string vesk_cli() {
    return platform::env_var("VESK_CLI").value_or(VESK_CLI_PATH);
}

inline std::string quote_arg(const std::string& arg) {
    if (platform::is_windows()) return '"' + arg + '"';
    std::string quoted = "'";
    for (const char c : arg) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The exit status from what std::system returned.
inline int exit_status(int raw) {
    if (platform::is_windows()) return raw;
    return (raw & 0x7f) == 0 ? (raw >> 8) & 0xff : -1;
}

class CliTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv home{"RUQ_HOME", (dir / "home").string()};
    ScopedEnv guard{"VESK_ECHO_COMMUNE", std::nullopt};

    // When above zero, a run is killed after this many seconds (POSIX only),
    // so that a command that hangs fails its test instead of stalling the suite.
    int time_limit_seconds = 0;

    // Runs vesk with `args` through std::system; standard input and output as
    // chosen (anything but Text and File needs the POSIX shell).
    CliRun vesk_with(const std::vector<std::string>& args, const std::string& input,
                     CliInput input_kind, CliOutput output_kind) {
        const auto in = dir / "stdin";
        const auto out = dir / "stdout";
        const auto err = dir / "stderr";
        write_bytes(in, input);
        write_bytes(out, "");
        std::string command = quote_arg(vesk_cli());
        if (time_limit_seconds > 0 && !platform::is_windows()) {
            command = "timeout -s KILL " + std::to_string(time_limit_seconds) + ' ' + command;
        }
        for (const auto& arg : args) command += ' ' + quote_arg(arg);
        switch (input_kind) {
            case CliInput::Text:
                command += " <" + quote_arg(in.string());
                break;
            case CliInput::Closed:
                command += " <&-";
                break;
            case CliInput::Directory:
                command += " <" + quote_arg(dir.path().string());
                break;
        }
        command += " 2>" + quote_arg(err.string());
        std::string prefix;
        switch (output_kind) {
            case CliOutput::File:
                command += " >" + quote_arg(out.string());
                break;
            case CliOutput::Full:
                command += " >/dev/full";
                break;
            case CliOutput::ClosedPipe: {
                // Descriptor 4 holds both ends of a FIFO, 5 its write end; once 4
                // is closed the FIFO has no reader left and every write fails.
                const auto fifo = dir / "fifo";
                prefix = "rm -f " + quote_arg(fifo.string()) + " && mkfifo " +
                         quote_arg(fifo.string()) + " && exec 4<>" + quote_arg(fifo.string()) +
                         " 5>" + quote_arg(fifo.string()) + " && exec 4<&- && ";
                command += " >&5";
                break;
            }
            case CliOutput::Closed:
                command += " >&-";
                break;
        }
        command = prefix + command;
        // cmd.exe /c takes away the first and the last quote of such a line.
        if (platform::is_windows()) command = '"' + command + '"';
        CliRun run;
        run.status = exit_status(std::system(command.c_str()));
        run.out = read_bytes(out);
        run.err = read_bytes(err);
        return run;
    }

    CliRun vesk(const std::vector<std::string>& args, const std::string& input = "") {
        return vesk_with(args, input, CliInput::Text, CliOutput::File);
    }

    // Runs a command that must succeed and returns its standard output. Its
    // standard error may hold notes ("vesk: note: ..." lines, such as a send's
    // to a perch without a record) and nothing else; the tests of the notes
    // read them with vesk().
    std::string ok(const std::vector<std::string>& args, const std::string& input = "") {
        const auto run = vesk(args, input);
        EXPECT_EQ(run.status, 0) << args.front() << ": " << run.err;
        EXPECT_EQ(without_notes(run.err), "") << args.front();
        return run.out;
    }

    // `err` without its note lines.
    static std::string without_notes(const std::string& err) {
        std::string rest;
        std::size_t start = 0;
        while (start < err.size()) {
            const std::size_t end = err.find('\n', start);
            const std::size_t next = end == std::string::npos ? err.size() : end + 1;
            const std::string_view line(err.data() + start, next - start);
            if (!line.starts_with("vesk: note: ")) rest += line;
            start = next;
        }
        return rest;
    }

    std::filesystem::path veskery() const { return dir / "home" / VESKERY_DIR_NAME; }
};

}  // namespace vesk::testing
