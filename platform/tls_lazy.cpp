// OpenSSL opened on first use. Every OpenSSL function the program calls (tls_functions.inc)
// is an entry point defined here that jumps through a slot of its own. The first call that
// finds its slot empty opens the system's libssl and fills every slot with the library's
// own function; from then on a call costs a load and an indirect jump. A run that never
// calls OpenSSL never loads it, nor relocates its tables.

#include "platform/tls_library.hpp"

#include "platform/lazy_entry.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define SW_TLS_FUNCTION(name) SW_LAZY_NEXT_ENTRY(name, sw_tls_slots, sw_tls_first_call)
#include "platform/tls_functions.inc"
#undef SW_TLS_FUNCTION
SW_LAZY_FIRST_CALL(sw_tls_first_call, sw_tls_open_all)
// NOLINTEND(cppcoreguidelines-macro-usage)

namespace {

// The functions' names, one after the other, each ended by a zero byte.
constexpr std::size_t k_count = __COUNTER__;
constexpr char k_names[] =
#define SW_TLS_FUNCTION(name) #name "\0"
#include "platform/tls_functions.inc"
#undef SW_TLS_FUNCTION
    ;
static_assert(std::ranges::count(k_names, '\0') == k_count + 1, "one slot for each name");

} // namespace

extern "C" {
__attribute__((visibility("hidden"))) void* sw_tls_slots[k_count] = {};
__attribute__((visibility("hidden"))) void sw_tls_open_all() noexcept;
}

namespace stallwick::platform {

std::expected<void, LibraryError> open_tls_library()
{
    // libssl brings libcrypto in; both are looked up through its handle.
    static const auto opened = fill_library_slots("libssl.so.3", k_names, sw_tls_slots);
    return opened;
}

} // namespace stallwick::platform

// A call into OpenSSL is not one that can fail, so without the library the program ends,
// saying why.
void sw_tls_open_all() noexcept
{
    const auto opened = stallwick::platform::open_tls_library();
    if (opened)
        return;
    std::fprintf(
        stderr, "%s: OpenSSL could not be opened: %s\n", program_invocation_short_name, opened.error().text.c_str());
    std::_Exit(EXIT_FAILURE);
}
