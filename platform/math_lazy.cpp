// The C maths library opened on first use. Each maths function the command line calls
// (math_functions.inc) is an entry point defined here that jumps through a slot of its own;
// the first call that finds its slot empty opens libm and fills every slot with libm's own
// function, so each answer, and errno, is libm's. A run that does no maths (most do none)
// neither maps libm nor relocates it.

#include "platform/lazy_entry.hpp"
#include "platform/shared_library.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define SW_MATH_ENTRY(name, index) SW_LAZY_ENTRY(name, sw_math_slots, sw_math_first_call, index)
#define SW_MATH_ENTRY_NUMBERED(name, index) SW_MATH_ENTRY(name, index)
#define SW_MATH_FUNCTION(name) SW_MATH_ENTRY_NUMBERED(name, __COUNTER__)
#include "platform/math_functions.inc"
#undef SW_MATH_FUNCTION
SW_LAZY_FIRST_CALL(sw_math_first_call, sw_math_open_all)
// NOLINTEND(cppcoreguidelines-macro-usage)

namespace {

// The functions' names, one after the other, each ended by a zero byte.
constexpr std::size_t k_count = __COUNTER__;
constexpr char k_names[] =
#define SW_MATH_FUNCTION(name) #name "\0"
#include "platform/math_functions.inc"
#undef SW_MATH_FUNCTION
    ;
static_assert(std::ranges::count(k_names, '\0') == k_count + 1, "one slot for each name");

} // namespace

extern "C" {
__attribute__((visibility("hidden"))) void* sw_math_slots[k_count] = {};
__attribute__((visibility("hidden"))) void sw_math_open_all() noexcept;
}

namespace {

std::optional<std::string> open_and_fill()
{
    auto opened = stallwick::platform::SharedLibrary::open({ "libm.so.6" });
    if (!opened)
        return std::move(opened).error().text;
    std::array<void*, k_count> found {};
    const char* name = k_names;
    for (void*& address : found) {
        auto symbol = opened->symbol(name);
        if (!symbol)
            return std::move(symbol).error().text;
        address = *symbol;
        name += std::strlen(name) + 1;
    }
    // A slot is read by the entry points without a lock: each is one aligned word, stored once.
    for (std::size_t i = 0; i < k_count; ++i)
        __atomic_store_n(&sw_math_slots[i], found[i], __ATOMIC_RELEASE);
    static const stallwick::platform::SharedLibrary* const kept
        = new stallwick::platform::SharedLibrary(std::move(*opened));
    (void)kept;
    return std::nullopt;
}

} // namespace

// libm is part of the C library's installation, so it is not missing short of a broken
// system; a maths call cannot fail, so then the program ends, saying why. The entry
// points keep errno as libm leaves it: a first call saves and restores it around the opening.
void sw_math_open_all() noexcept
{
    const int caller_errno = errno;
    static const std::optional<std::string> failure = open_and_fill();
    if (failure) {
        std::fprintf(
            stderr, "%s: the maths library could not be opened: %s\n", program_invocation_short_name, failure->c_str());
        std::_Exit(EXIT_FAILURE);
    }
    errno = caller_errno;
}
