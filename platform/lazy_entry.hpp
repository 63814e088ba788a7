#pragma once

// Entry points into a shared library opened on first use (x86-64 ELF). Each entry point
// has the name of the library's function, reads a slot of its own (zero until the library
// is open: in .bss, so no relocation and no page written at start) and jumps to it; a zero
// slot goes to the library's first-call stub with the slot's address in %r11 (free at a
// function's entry). The stub saves the argument registers (the integer ones, %rax for a
// variadic call's count of vector registers, %xmm0-%xmm7), calls `open_all`, which must
// fill every slot or end the program, restores them and jumps through the slot.
//
// Both carry call frame information (.cfi_*), so an unwinder (a debugger's backtrace, a
// crash report, a profiler) that stops inside one goes on to the caller. An entry point
// leaves the stack as it found it, with the caller's return address on top; the stub
// describes its frame through %rbp while it calls `open_all`.
//
// One source file per library:
//   SW_LAZY_NEXT_ENTRY(name, slots, first_call)     for each function, numbered from 0 by
//                                                   __COUNTER__, so `count` is __COUNTER__
//                                                   read once after the last one;
//   SW_LAZY_FIRST_CALL(first_call, open_all)        once;
// and defines `void* slots[count]` and `void open_all() noexcept`, extern "C" and hidden.

#if !defined(__x86_64__) || !defined(__ELF__)
#error "the entry points below are written for x86-64 ELF"
#endif

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define SW_LAZY_ENTRY(name, slots, first_call, index)                                                                  \
    asm(".pushsection .text.sw_lazy." #slots ",\"ax\",@progbits\n"                                                     \
        ".globl " #name "\n"                                                                                           \
        ".hidden " #name "\n"                                                                                          \
        ".type " #name ",@function\n"                                                                                  \
        ".p2align 4\n" #name ":\n"                                                                                     \
        "    .cfi_startproc\n"                                                                                         \
        "    movq " #slots "+8*" #index "(%rip), %r11\n"                                                               \
        "    testq %r11, %r11\n"                                                                                       \
        "    jz 1f\n"                                                                                                  \
        "    jmp *%r11\n"                                                                                              \
        "1:  leaq " #slots "+8*" #index "(%rip), %r11\n"                                                               \
        "    jmp " #first_call "\n"                                                                                    \
        "    .cfi_endproc\n"                                                                                           \
        ".size " #name ", .-" #name "\n"                                                                               \
        ".popsection\n");

// The index goes through one more macro so that __COUNTER__ is a number by the time
// SW_LAZY_ENTRY puts it into the text.
#define SW_LAZY_ENTRY_AT(name, slots, first_call, index) SW_LAZY_ENTRY(name, slots, first_call, index)
#define SW_LAZY_NEXT_ENTRY(name, slots, first_call) SW_LAZY_ENTRY_AT(name, slots, first_call, __COUNTER__)

// Entered by a jump with the caller's return address on top: the stack is 8 past a multiple
// of 16, so after %rbp, nine registers and 136 bytes it is aligned for the call.
#define SW_LAZY_FIRST_CALL(first_call, open_all)                                                                       \
    asm(".pushsection .text.sw_lazy." #first_call ",\"ax\",@progbits\n"                                                \
        ".type " #first_call ",@function\n"                                                                            \
        ".p2align 4\n" #first_call ":\n"                                                                               \
        "    .cfi_startproc\n"                                                                                         \
        "    pushq %rbp\n"                                                                                             \
        "    .cfi_adjust_cfa_offset 8\n"                                                                               \
        "    .cfi_offset %rbp, -16\n"                                                                                  \
        "    movq %rsp, %rbp\n"                                                                                        \
        "    .cfi_def_cfa_register %rbp\n"                                                                             \
        "    pushq %rdi\n"                                                                                             \
        "    pushq %rsi\n"                                                                                             \
        "    pushq %rdx\n"                                                                                             \
        "    pushq %rcx\n"                                                                                             \
        "    pushq %r8\n"                                                                                              \
        "    pushq %r9\n"                                                                                              \
        "    pushq %rax\n"                                                                                             \
        "    pushq %r10\n"                                                                                             \
        "    pushq %r11\n"                                                                                             \
        "    subq $136, %rsp\n"                                                                                        \
        "    movdqu %xmm0, 0(%rsp)\n"                                                                                  \
        "    movdqu %xmm1, 16(%rsp)\n"                                                                                 \
        "    movdqu %xmm2, 32(%rsp)\n"                                                                                 \
        "    movdqu %xmm3, 48(%rsp)\n"                                                                                 \
        "    movdqu %xmm4, 64(%rsp)\n"                                                                                 \
        "    movdqu %xmm5, 80(%rsp)\n"                                                                                 \
        "    movdqu %xmm6, 96(%rsp)\n"                                                                                 \
        "    movdqu %xmm7, 112(%rsp)\n"                                                                                \
        "    call " #open_all "\n"                                                                                     \
        "    movdqu 0(%rsp), %xmm0\n"                                                                                  \
        "    movdqu 16(%rsp), %xmm1\n"                                                                                 \
        "    movdqu 32(%rsp), %xmm2\n"                                                                                 \
        "    movdqu 48(%rsp), %xmm3\n"                                                                                 \
        "    movdqu 64(%rsp), %xmm4\n"                                                                                 \
        "    movdqu 80(%rsp), %xmm5\n"                                                                                 \
        "    movdqu 96(%rsp), %xmm6\n"                                                                                 \
        "    movdqu 112(%rsp), %xmm7\n"                                                                                \
        "    addq $136, %rsp\n"                                                                                        \
        "    popq %r11\n"                                                                                              \
        "    popq %r10\n"                                                                                              \
        "    popq %rax\n"                                                                                              \
        "    popq %r9\n"                                                                                               \
        "    popq %r8\n"                                                                                               \
        "    popq %rcx\n"                                                                                              \
        "    popq %rdx\n"                                                                                              \
        "    popq %rsi\n"                                                                                              \
        "    popq %rdi\n"                                                                                              \
        "    popq %rbp\n"                                                                                              \
        "    .cfi_def_cfa %rsp, 8\n"                                                                                   \
        "    .cfi_restore %rbp\n"                                                                                      \
        "    jmp *(%r11)\n"                                                                                            \
        "    .cfi_endproc\n"                                                                                           \
        ".size " #first_call ", .-" #first_call "\n"                                                                   \
        ".popsection\n");
// NOLINTEND(cppcoreguidelines-macro-usage)
