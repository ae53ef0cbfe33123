// Runs one spool operation, through the library or through the baseline, a
// given number of times, for Callgrind to count the instructions of:
//
//   valgrind --tool=callgrind --toggle-collect=vesk_bench_measured
//            vesk_bench_instructions <operation> library|baseline <calls>
//
// Only what runs inside vesk_bench_measured is counted: the set-up, the
// warm-up call and the re-pending of rows between calls are not. Unlike wall
// time, the count does not depend on the load of the machine.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fixture.hpp"
#include "operations.hpp"

// The one measured call; kept out of line so that Callgrind can toggle on it.
extern "C" __attribute__((noinline)) bool vesk_bench_measured(vesk::bench::Run run,
                                                              const vesk::bench::Target* target) {
    return run(*target);
}

int main(int argc, char** argv) {
    using namespace vesk::bench;
    if (argc != 4) {
        abort_bench("usage", "vesk_bench_instructions <operation> library|baseline <calls>");
    }
    const Operation& op = operation(argv[1]);
    const std::string_view side = argv[2];
    if (side != "library" && side != "baseline") abort_bench("not library or baseline", side);
    const int calls = std::atoi(argv[3]);
    if (calls <= 0) abort_bench("not a positive number of calls", argv[3]);

    const BenchHome home;
    const Target target = make_target(home, "bench");
    const Run run = side == "library" ? op.library : op.baseline;
    if (!run(target)) abort_bench("the warm-up call failed", op.name);
    for (int i = 0; i < calls; ++i) {
        restore(home, op, target);
        if (!vesk_bench_measured(run, &target)) abort_bench("a measured call failed", op.name);
    }
    return 0;
}
