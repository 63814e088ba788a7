// The maths functions reached through the entry points that open libm on first use: this
// program's calls go to those entry points, libm's own are looked up beside them.
#include "testing/all_at_once.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <dlfcn.h>
#include <limits>
#include <string>

// Declared without a size, so k_slot_count below is the only bound for walking it.
extern "C" void* sw_math_slots[];

namespace {

using Unary = double (*)(double);
using Binary = double (*)(double, double);

struct UnaryFunction {
    const char* name;
    Unary ours;
};
struct BinaryFunction {
    const char* name;
    Binary ours;
};

// Each row here and in k_binary adds one to k_slot_count (19 + 3 + 4 = 26), so a new row needs a
// slot of its own; otherwise slots_filled reads past the array.
const UnaryFunction k_unary[] = {
    { "acos", &::acos },
    { "acosh", &::acosh },
    { "asin", &::asin },
    { "asinh", &::asinh },
    { "atan", &::atan },
    { "atanh", &::atanh },
    { "ceil", &::ceil },
    { "cos", &::cos },
    { "cosh", &::cosh },
    { "exp", &::exp },
    { "floor", &::floor },
    { "log", &::log },
    { "nearbyint", &::nearbyint },
    { "sin", &::sin },
    { "sinh", &::sinh },
    { "sqrt", &::sqrt },
    { "tan", &::tan },
    { "tanh", &::tanh },
    { "trunc", &::trunc },
};
const BinaryFunction k_binary[] = {
    { "atan2", &::atan2 },
    { "fmod", &::fmod },
    { "pow", &::pow },
};
// With frexp, modf, fegetround and fesetround, tried on their own below.
constexpr std::size_t k_slot_count = std::size(k_unary) + std::size(k_binary) + 4;

constexpr double k_inf = std::numeric_limits<double>::infinity();
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
// Chosen to reach the error paths as well: exp(710.0) overflows, 2.0 is outside the domain of
// acos, -1.0 outside that of sqrt, and 1e-310 is subnormal.
const double k_inputs[]
    = { 0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, 2.5, -3.7, 10.0, 710.0, 1e-310, 1e300, k_inf, -k_inf, k_nan };

// A function's address as the compiler cannot see through, so each call is made.
template <class Function> Function opaque(Function function)
{
    // Without the volatile read the compiler may fold log(1.0) to a constant or turn sqrt into an
    // instruction, and the entry point would never run.
    volatile Function kept = function;
    return kept;
}

void* libm()
{
    static void* const handle = ::dlopen("libm.so.6", RTLD_NOW);
    return handle;
}

// Looking the name up through libm's handle, not the program's global scope, finds libm's function
// rather than the entry point of the same name.
template <class Function> Function libm_own(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(libm(), name));
}

// The same bits (any NaN is a NaN) and the same errno as libm's own call.
struct Answer {
    // Bits, not a double, because 0.0 == -0.0 would hide a lost sign, as in ceil(-0.5), and a NaN
    // never equals itself.
    std::uint64_t bits;
    int error;
    bool operator==(const Answer&) const = default;
};
template <class Call> Answer answer_of(Call call)
{
    // Cleared first because a successful call leaves errno as it was, and a value left by the
    // previous call would spoil the comparison.
    errno = 0;
    const double value = call();
    return { std::isnan(value) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(value), errno };
}

bool slots_filled()
{
    for (std::size_t i = 0; i < k_slot_count; ++i)
        if (__atomic_load_n(&sw_math_slots[i], __ATOMIC_ACQUIRE) == nullptr)
            return false;
    return true;
}

// Has to run before anything else in the process calls one of these functions, since it expects
// empty slots at the start. Tests of a suite run in the order written by default, so it stays
// first. One call of log must then fill the slots of all the functions.
TEST(MathOnFirstUse, TheFirstCallFillsEverySlotAndLeavesErrnoAsLibmDoes)
{
    EXPECT_EQ(__atomic_load_n(&sw_math_slots[0], __ATOMIC_ACQUIRE), nullptr);
    EXPECT_FALSE(slots_filled());
    const Unary log_of = opaque(&::log);
    errno = 1234;
    EXPECT_EQ(log_of(1.0), 0.0);
    EXPECT_EQ(errno, 1234); // a call that succeeds leaves errno alone, the opening too
    EXPECT_TRUE(slots_filled());
    errno = 0;
    EXPECT_EQ(log_of(0.0), -k_inf);
    EXPECT_EQ(errno, ERANGE);
}

TEST(MathOnFirstUse, EveryFunctionAnswersAsLibm)
{
    ASSERT_NE(libm(), nullptr) << ::dlerror();
    for (const auto& function : k_unary) {
        const auto own = libm_own<Unary>(function.name);
        ASSERT_NE(own, nullptr) << function.name;
        // If both addresses were the same, the loop below would compare libm with itself and prove
        // nothing.
        ASSERT_NE(reinterpret_cast<void*>(own), reinterpret_cast<void*>(function.ours)) << function.name;
        for (const double x : k_inputs)
            EXPECT_EQ(answer_of([&] { return opaque(function.ours)(x); }), answer_of([&] { return own(x); }))
                << function.name << "(" << x << ")";
    }
    // All 256 ordered pairs of inputs are tried, which covers cases such as fmod(1.0, 0.0), a NaN
    // with EDOM.
    for (const auto& function : k_binary) {
        const auto own = libm_own<Binary>(function.name);
        ASSERT_NE(own, nullptr) << function.name;
        for (const double x : k_inputs)
            for (const double y : k_inputs)
                EXPECT_EQ(answer_of([&] { return opaque(function.ours)(x, y); }), answer_of([&] { return own(x, y); }))
                    << function.name << "(" << x << ", " << y << ")";
    }
}

TEST(MathOnFirstUse, FunctionsOfOtherShapesAnswerAsLibm)
{
    const auto frexp_of = opaque(&::frexp);
    const auto modf_of = opaque(&::modf);
    const auto fegetround_of = opaque(&::fegetround);
    const auto fesetround_of = opaque(&::fesetround);
    int exponent = 0;
    EXPECT_EQ(frexp_of(8.0, &exponent), 0.5);
    EXPECT_EQ(exponent, 4);
    double whole = 0.0;
    EXPECT_EQ(modf_of(-3.25, &whole), -0.25);
    EXPECT_EQ(whole, -3.0);
    // The rounding mode belongs to the thread and would outlive this test, so it is saved here and
    // put back below. The checks in between are EXPECTs, so a failure still reaches the restoring
    // call.
    const int rounding = fegetround_of();
    ASSERT_EQ(fesetround_of(FE_DOWNWARD), 0);
    EXPECT_EQ(fegetround_of(), FE_DOWNWARD);
    EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
    EXPECT_EQ(fesetround_of(rounding), 0);
    EXPECT_TRUE(slots_filled());
}

// In a process of its own, the eight threads race for the first opening; after the tests above
// they find the slots filled.
TEST(MathOnFirstUse, ThreadsThatCallAtOnceAllGetLibmsAnswers)
{
    const Binary pow_of = opaque(&::pow);
    const Unary sqrt_of = opaque(&::sqrt);
    const int right = stallwick::testing::count_true_at_once(8, [&](int i) {
        // Multiples of a quarter up to 2.0 have exact squares in a double (1.25 gives 1.5625), so
        // comparing with == is sound.
        const double x = 0.25 * (i + 1);
        return i % 2 == 0 ? pow_of(x, 2.0) == x * x : sqrt_of(x * x) == x;
    });
    EXPECT_EQ(right, 8);
    EXPECT_TRUE(slots_filled());
}

} // namespace
