// `vesk register`: a perch's directory and record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "perch/perch_id.hpp"

namespace vesk::cli {

struct RegisterOptions {
    std::string state;
    std::optional<std::string> mode;  // default: the state's text
    std::string session;
    std::optional<std::uint32_t> pid;  // default: the parent process

    bool operator==(const RegisterOptions&) const = default;
};

// Creates the perch directory and writes its perch record, replaced whole
// through a rename. Fails on a state that is not one of the perch states, or
// when the directory or the record cannot be written.
[[nodiscard]] int register_perch(Streams io, const PerchId& perch, const RegisterOptions& options);

// Declares the arguments and options of `command`; running it puts the exit
// status into `status`.
void add_register(CLI::App& command, Streams io, int& status);

}  // namespace vesk::cli
