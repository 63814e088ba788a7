// The C maths library opened on first use. Each maths function the command line calls
// (math_functions.inc) is an entry point defined here that jumps through a slot of its own;
// the first call that finds its slot empty opens libm and fills every slot with libm's own
// function, so each answer, and errno, is libm's. A run that does no maths (most do none)
// neither maps libm nor relocates it.

#include "platform/lazy_entry.hpp"
#include "platform/shared_library.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define SW_MATH_FUNCTION(name) SW_LAZY_NEXT_ENTRY(name, sw_math_slots, sw_math_first_call)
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

// libm is part of the C library's installation, so it is not missing short of a broken
// system; a maths call cannot fail, so then the program ends, saying why. The entry
// points keep errno as libm leaves it: a first call saves and restores it around the opening.
void sw_math_open_all() noexcept
{
    const int caller_errno = errno;
    static const auto opened = stallwick::platform::fill_library_slots("libm.so.6", k_names, sw_math_slots);
    if (!opened) {
        std::fprintf(stderr, "%s: the maths library could not be opened: %s\n", program_invocation_short_name,
            opened.error().text.c_str());
        std::_Exit(EXIT_FAILURE);
    }
    errno = caller_errno;
}
