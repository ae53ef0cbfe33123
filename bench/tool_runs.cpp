/*
 * Turns command lines into benchmark settings, runs child processes and reduces their results to
 * figures. Each option carries a closure that writes straight into the caller's variable, so
 * parsing returns nothing and an option that isn't given keeps its earlier value. A child goes
 * from start_child to collect_child by its process id, which must be collected once, since waiting
 * reaps it. The functions share no state of their own.
 */
#include "tool_runs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "fixture.hpp"

// POSIX leaves this declaration to the program; posix_spawnp needs it to pass the environment on.
extern char** environ;

namespace vesk::bench {

// The closure holds a reference, so `into` must outlive the Option.
Option text_option(std::string_view name, std::string& into) {
    return {name, [&into](const std::string& value) {
                into = value;
                return true;
            }};
}

Option number_option(std::string_view name, int& into) {
    return {name, [&into](const std::string& value) {
                const char* end = value.data() + value.size();
                const auto [stop, error] = std::from_chars(value.data(), end, into);
                // Requiring `stop == end` refuses trailing text: "50x" parses as 50 but stops at
                // the x.
                return error == std::errc() && stop == end && !value.empty();
            }};
}

void read_options(int argc, char** argv, std::initializer_list<Option> options,
                  std::string_view usage) {
    // argv[0] plus whole pairs makes argc odd, so an even count means a name without its value.
    if (argc % 2 == 0) abort_bench("usage", usage);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const Option& known) { return known.name == name; });
        if (option == options.end()) abort_bench("unknown option", name);
        if (!option->store(argv[i + 1]))
            abort_bench("not a value for " + std::string(name), argv[i + 1]);
    }
}

RoundsOptions read_rounds_options(int argc, char** argv, RoundsOptions defaults,
                                  std::string_view usage) {
    RoundsOptions options = std::move(defaults);
    read_options(argc, argv,
                 {text_option("--vesk", options.vesk), number_option("--rounds", options.rounds),
                  number_option("--idle-seconds", options.idle_seconds)},
                 usage);
    if (options.vesk.empty() || options.rounds < 1 || options.idle_seconds < 1) {
        abort_bench("usage", usage);
    }
    return options;
}

std::vector<std::string> log_records(const std::filesystem::path& log) {
    std::vector<std::string> records;
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) break;
        const auto length = std::stoul(text.substr(at, end - at));
        // The text and its closing newline must both be present. For "5\nhello\n", end is 1 and 1
        // + 1 + 5 + 1 = 8, the full size, so the record is taken; one byte less and it waits for a
        // later read.
        if (end + 1 + length + 1 > text.size()) break;
        records.push_back(text.substr(end + 1, length));
        at = end + 1 + length + 1;
    }
    return records;
}

pid_t start_child(const std::vector<std::string>& args, ChildOutput output) {
    if (args.empty()) abort_bench("cannot start a child", "no program");
    std::vector<char*> argv;
    // The pointers borrow from `args`, which must stay unchanged until the spawn returns.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        abort_bench("cannot prepare a child", args[0]);
    }
    if (output == ChildOutput::Discarded &&
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) !=
            0) {
        ::posix_spawn_file_actions_destroy(&actions);
        abort_bench("cannot prepare a child's standard output", args[0]);
    }
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) abort_bench("cannot start", args[0]);
    return pid;
}

ChildExit collect_child(pid_t pid) {
    ChildExit exit;
    int raw = 0;
    // wait4 reports the usage of this one child, where getrusage would sum all those reaped so
    // far.
    if (::wait4(pid, &raw, 0, &exit.usage) != pid) {
        abort_bench("cannot wait for a child", std::to_string(pid));
    }
    exit.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return exit;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) abort_bench("percentile", "no values");
    std::sort(values.begin(), values.end());
    // Adding 0.5 rounds to the nearest index: for 50 values at p = 0.95, 46.55 + 0.5 truncates to
    // 47, the 48th smallest.
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace vesk::bench
