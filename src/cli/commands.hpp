// What every command of the `vesk` tool keeps to. Each writes its result to
// `out` and checks that it was written and flushed, reports a failure as one
// line "vesk: <what went wrong>" on `err`, and returns the exit status: 0 on
// success, 1 on failure (including output that could not be written).
//
// A command lives in its own file cli/<name>_command.{hpp,cpp}, which declares
// its options and does its work, with one entry point
//   void add_<name>(CLI::App& command, Streams io, int& status);
// that declares the options on `command` and, when the command runs, puts its
// exit status into `status`. cli/main.cpp lists the commands.
#pragma once

#include <iosfwd>

namespace CLI {
class App;
}  // namespace CLI

namespace vesk::cli {

struct Streams {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

}  // namespace vesk::cli
