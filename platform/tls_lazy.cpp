// OpenSSL opened on first use. Every OpenSSL function the program calls (tls_functions.inc)
// is an entry point defined here that jumps through a slot of its own. The first call that
// finds its slot empty opens the system's libssl and fills every slot with the library's
// own function; from then on a call costs a load and an indirect jump. A run that never
// calls OpenSSL never loads it, nor relocates its tables.

#include "platform/tls_library.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#if !defined(__x86_64__) || !defined(__ELF__)
#error "the entry points below are written for x86-64 ELF"
#endif

// Entry point number N reads slot N of sw_tls_slots (zero until OpenSSL is open: no
// relocation, no page written at start) and jumps to it; a zero slot goes to
// sw_tls_first_call with the slot's address in %r11 (free at a function's entry).
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define SW_TLS_ENTRY(name, index)                                                                                      \
    asm(".pushsection .text.sw_tls,\"ax\",@progbits\n"                                                                 \
        ".globl " #name "\n"                                                                                           \
        ".hidden " #name "\n"                                                                                          \
        ".type " #name ",@function\n"                                                                                  \
        ".p2align 4\n" #name ":\n"                                                                                     \
        "    movq sw_tls_slots+8*" #index "(%rip), %r11\n"                                                             \
        "    testq %r11, %r11\n"                                                                                       \
        "    jz 1f\n"                                                                                                  \
        "    jmp *%r11\n"                                                                                              \
        "1:  leaq sw_tls_slots+8*" #index "(%rip), %r11\n"                                                             \
        "    jmp sw_tls_first_call\n"                                                                                  \
        ".size " #name ", .-" #name "\n"                                                                               \
        ".popsection\n");
#define SW_TLS_ENTRY_NUMBERED(name, index) SW_TLS_ENTRY(name, index)
#define SW_TLS_FUNCTION(name) SW_TLS_ENTRY_NUMBERED(name, __COUNTER__)
#include "platform/tls_functions.inc"
#undef SW_TLS_FUNCTION

// Saves the argument registers (the integer ones, %rax for a variadic call's count of vector
// registers, %xmm0-%xmm7), opens OpenSSL, restores them and jumps through the slot. Entered
// by a jump with the caller's return address on top: the stack is 8 past a multiple of 16,
// so after %rbp, nine registers and 136 bytes it is aligned for the call.
asm(".pushsection .text.sw_tls,\"ax\",@progbits\n"
    ".type sw_tls_first_call,@function\n"
    ".p2align 4\n"
    "sw_tls_first_call:\n"
    "    pushq %rbp\n"
    "    movq %rsp, %rbp\n"
    "    pushq %rdi\n"
    "    pushq %rsi\n"
    "    pushq %rdx\n"
    "    pushq %rcx\n"
    "    pushq %r8\n"
    "    pushq %r9\n"
    "    pushq %rax\n"
    "    pushq %r10\n"
    "    pushq %r11\n"
    "    subq $136, %rsp\n"
    "    movdqu %xmm0, 0(%rsp)\n"
    "    movdqu %xmm1, 16(%rsp)\n"
    "    movdqu %xmm2, 32(%rsp)\n"
    "    movdqu %xmm3, 48(%rsp)\n"
    "    movdqu %xmm4, 64(%rsp)\n"
    "    movdqu %xmm5, 80(%rsp)\n"
    "    movdqu %xmm6, 96(%rsp)\n"
    "    movdqu %xmm7, 112(%rsp)\n"
    "    call sw_tls_open_all\n"
    "    movdqu 0(%rsp), %xmm0\n"
    "    movdqu 16(%rsp), %xmm1\n"
    "    movdqu 32(%rsp), %xmm2\n"
    "    movdqu 48(%rsp), %xmm3\n"
    "    movdqu 64(%rsp), %xmm4\n"
    "    movdqu 80(%rsp), %xmm5\n"
    "    movdqu 96(%rsp), %xmm6\n"
    "    movdqu 112(%rsp), %xmm7\n"
    "    addq $136, %rsp\n"
    "    popq %r11\n"
    "    popq %r10\n"
    "    popq %rax\n"
    "    popq %r9\n"
    "    popq %r8\n"
    "    popq %rcx\n"
    "    popq %rdx\n"
    "    popq %rsi\n"
    "    popq %rdi\n"
    "    popq %rbp\n"
    "    jmp *(%r11)\n"
    ".size sw_tls_first_call, .-sw_tls_first_call\n"
    ".popsection\n");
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

namespace {

// libssl brings libcrypto in; both are looked up through its handle.
std::optional<std::string> open_and_fill()
{
    auto opened = SharedLibrary::open({ "libssl.so.3" });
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
        __atomic_store_n(&sw_tls_slots[i], found[i], __ATOMIC_RELEASE);
    // OpenSSL stays loaded for the program's life: its own clean-up runs at exit.
    static const SharedLibrary* const kept = new SharedLibrary(std::move(*opened));
    (void)kept;
    return std::nullopt;
}

const std::optional<std::string>& failure()
{
    static const std::optional<std::string> once = open_and_fill();
    return once;
}

} // namespace

std::expected<void, LibraryError> open_tls_library()
{
    if (const auto& why = failure())
        return std::unexpected(LibraryError { *why });
    return {};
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
