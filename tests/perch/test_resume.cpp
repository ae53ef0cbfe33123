#include <gtest/gtest.h>

#include <string>

#include "perch/worker.hpp"

namespace vesk {
namespace {

TEST(IsWorkerPerch, Table) {
    using namespace std::string_literals;
    const struct {
        std::string id;
        bool worker;
    } cases[] = {
        {"foo-w1", true},
        {"bar-w42", true},
        {"agent-w0", true},
        {"a-w007", true},
        {"x-w" + std::string(40, '9'), true},  // size not limited
        {"my-widget-w3", true},                // the last "-w" decides
        {"foo-w1-w2", true},
        {"todlando", false},
        {"my-widget", false},
        {"foo-w1-wx", false},  // an earlier worker suffix does not count
        {"foo-psyche", false},
        {"w1", false},
        {"foo-w", false},
        {"foo-W1", false},
        {"-w1", false},
        {"", false},
        {"foo-w1 ", false},
        {"foo-w+1", false},
        {"foo-w-1", false},
        {"foo-w\xd9\xa1", false},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
        {"foo-w1\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_worker_perch(c.id), c.worker) << '"' << c.id << '"';
    }
}

}  // namespace
}  // namespace vesk
