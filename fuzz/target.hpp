#pragma once

// A target of the fuzz program (target.cpp): its name, the run of one input (what a program
// of one target has as LLVMFuzzerTestOneInput) and, for a few, what is set up before the
// first input (LLVMFuzzerInitialize). Each target's file puts itself in the program's table
// with a Registration at namespace scope, and keeps its names in a namespace of its own,
// <target>_target: the build compiles several target files as one unit.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stallwick::fuzz {

struct Target {
    std::string_view name;
    int (*run)(const std::uint8_t* data, std::size_t size) = nullptr;
    void (*set_up)() = nullptr;
};

struct Registration {
    explicit Registration(const Target& target);
};

} // namespace stallwick::fuzz
