// What the benchmarks that run the vesk executable share: their "--name
// value" options, starting and collecting child processes, and the
// percentiles of a sample. Every failure ends the process through abort_bench
// (status 2): a benchmark that cannot run must not report a figure.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::bench {

// One option a benchmark takes: its name ("--rounds") and what stores a value.
// `store` returns false for a value it does not take.
struct Option {
    std::string_view name;
    std::function<bool(const std::string&)> store;
};

// An option whose value is kept as it is written.
Option text_option(std::string_view name, std::string& into);

// An option whose value is a whole decimal number (nothing else in it).
Option number_option(std::string_view name, int& into);

// Reads argv[1..] as "--name value" pairs into `options`. Ends the process
// through abort_bench with `usage` for a name it does not know, a name without
// a value, or a value its option refuses. Range checks are the caller's.
void read_options(int argc, char** argv, std::initializer_list<Option> options,
                  std::string_view usage);

// The options of a benchmark that runs the vesk executable for a number of
// rounds and then waits idle: --vesk (required), --rounds, --idle-seconds.
struct RoundsOptions {
    std::string vesk;
    int rounds = 200;
    int idle_seconds = 10;
};

// Reads those options over `defaults`. Ends the process through abort_bench
// with `usage` as read_options does, and when --vesk is missing or a count is
// below 1.
RoundsOptions read_rounds_options(int argc, char** argv, RoundsOptions defaults,
                                  std::string_view usage);

// The records of the stand-in agent's log, each "<length>\n<text>\n", in
// order; a record cut short at the end (still being written) is left out.
std::vector<std::string> log_records(const std::filesystem::path& log);

// How a child's standard output is kept.
enum class ChildOutput { Inherited, Discarded };

// Starts args[0] (looked up on PATH when it holds no slash) with `args` and
// this process's environment; its standard output inherited or sent to
// /dev/null. Returns the child's id; aborts when it cannot start.
pid_t start_child(const std::vector<std::string>& args,
                  ChildOutput output = ChildOutput::Inherited);

// How a child ended: its exit status (-1 when a signal ended it) and the
// resources it and its reaped children used.
struct ChildExit {
    int status = -1;
    rusage usage{};
};

// Waits for the child to end and collects it. Aborts when it cannot wait.
ChildExit collect_child(pid_t pid);

// The sample's value at fraction p (0 the smallest, 1 the largest) by the
// nearest rank. Aborts on an empty sample.
double percentile(std::vector<double> values, double p);

}  // namespace vesk::bench
