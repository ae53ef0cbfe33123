/*
 * Decides by the last "-w" alone: "a-wx-w2" passes on "2", "a-w1-wx" fails on "x", and "-w1" fails
 * at position 0.
 */
#include "perch/worker.hpp"

#include <algorithm>

namespace vesk {

bool is_worker_perch(std::string_view perch_id) {
    const auto marker = perch_id.rfind("-w");
    if (marker == std::string_view::npos || marker == 0) return false;
    const auto number = perch_id.substr(marker + 2);
    return !number.empty() &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace vesk
