// The knobs every stress test reads from the environment, so that a failing
// run can be repeated and a long run asked for:
//   VESK_STRESS_ROUNDS=N  rounds instead of the test's default
//   VESK_STRESS_SEED=S    the random generator's seed (printed by every run)
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <string_view>

#include "platform/platform.hpp"

namespace vesk::testing {

// The variable `name` read as a decimal number; nothing when it is unset,
// empty or not wholly a number.
inline std::optional<std::uint64_t> env_number(std::string_view name) {
    const auto text = platform::env_var(name);
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// VESK_STRESS_ROUNDS when it is a positive number (at most a million), else `fallback`.
inline int stress_rounds(int fallback) {
    const auto rounds = env_number("VESK_STRESS_ROUNDS");
    return rounds && *rounds > 0 ? static_cast<int>(std::min<std::uint64_t>(*rounds, 1000000))
                                 : fallback;
}

// A generator seeded from VESK_STRESS_SEED or at random; prints
// "<test>: VESK_STRESS_SEED=<seed>" so that the run can be repeated.
inline std::mt19937_64 seeded_generator(std::string_view test) {
    const std::uint64_t seed = env_number("VESK_STRESS_SEED").value_or(std::random_device{}());
    std::cout << test << ": VESK_STRESS_SEED=" << seed << '\n';
    return std::mt19937_64(seed);
}

}  // namespace vesk::testing
