// Unwinding through the entry points of a library opened on first use (lazy_entry.hpp),
// with a library of the test's own: a backtrace taken while the first call opens it goes
// through the first-call stub and the entry point on to the caller, as a debugger's or a
// crash report's would.
#include "platform/lazy_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unwind.h>
#include <vector>

extern "C" int sw_test_lazy_add_one(int value);

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
SW_LAZY_ENTRY(sw_test_lazy_add_one, sw_test_lazy_slots, sw_test_lazy_first_call, 0)
SW_LAZY_FIRST_CALL(sw_test_lazy_first_call, sw_test_lazy_open_all)
// NOLINTEND(cppcoreguidelines-macro-usage)

namespace {

// The start of the function of each frame the backtrace taken while opening passed.
std::vector<void*> g_frames_while_opening;

int add_one(int value)
{
    return value + 1;
}

_Unwind_Reason_Code note_frame(_Unwind_Context* context, void* frames)
{
    int before_instruction = 0;
    auto address = _Unwind_GetIPInfo(context, &before_instruction);
    // A return address may be the first byte after its function; the call is before it.
    if (before_instruction == 0 && address > 0)
        --address;
    static_cast<std::vector<void*>*>(frames)->push_back(
        _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(address)));
    return _URC_NO_REASON;
}

} // namespace

extern "C" {
__attribute__((visibility("hidden"))) void* sw_test_lazy_slots[1] = {};
__attribute__((visibility("hidden"))) void sw_test_lazy_open_all() noexcept;
void sw_test_lazy_first_call();
}

void sw_test_lazy_open_all() noexcept
{
    _Unwind_Backtrace(note_frame, &g_frames_while_opening);
    sw_test_lazy_slots[0] = reinterpret_cast<void*>(&add_one);
}

namespace {

// Calls the entry point and then does more, so the call is no jump the compiler could make
// instead.
__attribute__((noinline)) int call_through_entry(int value)
{
    const int answer = sw_test_lazy_add_one(value);
    asm volatile("" ::: "memory");
    return answer;
}

TEST(LazyEntry, ABacktraceWhileTheLibraryOpensGoesThroughTheStubToTheCaller)
{
    ASSERT_EQ(sw_test_lazy_slots[0], nullptr);
    EXPECT_EQ(call_through_entry(41), 42);
    EXPECT_EQ(sw_test_lazy_slots[0], reinterpret_cast<void*>(&add_one));
    const auto stub = reinterpret_cast<void*>(&sw_test_lazy_first_call);
    const auto caller = reinterpret_cast<void*>(&call_through_entry);
    EXPECT_THAT(g_frames_while_opening, ::testing::Contains(stub));
    EXPECT_THAT(g_frames_while_opening, ::testing::Contains(caller));
    // Once open, the entry point jumps through the slot.
    g_frames_while_opening.clear();
    EXPECT_EQ(call_through_entry(1), 2);
    EXPECT_TRUE(g_frames_while_opening.empty());
}

} // namespace
