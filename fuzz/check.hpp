#pragma once

// What a fuzz target holds beyond "no crash": a broken rule prints what broke and aborts,
// which libFuzzer reports as a finding and keeps the input of.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace stallwick::fuzz {

[[noreturn]] inline void broken(const char* rule, std::string_view detail, const char* file, int line)
{
    std::fprintf(
        stderr, "%s:%d: broken rule: %s\n  %.*s\n", file, line, rule, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// With FUZZ_SHOW set in the environment a target says what it read (for looking at one input).
inline void show(std::string_view what)
{
    static const bool on = std::getenv("FUZZ_SHOW") != nullptr;
    if (on)
        std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

} // namespace stallwick::fuzz

#define FUZZ_CHECK(condition, detail)                                                                                  \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::stallwick::fuzz::broken(#condition, (detail), __FILE__, __LINE__);                                       \
    } while (false)
