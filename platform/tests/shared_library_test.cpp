/*
 * Opens shared libraries by a list of candidate names and looks up functions in them, with the C
 * math library as the one that loads. Two tests go through SharedLibrary, the last through
 * fill_library_slots, which loads and looks up in one call. Failures come back as values, and
 * their text is compared, so a change of wording breaks these tests.
 */
#include "platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace stallwick::platform {
namespace {

TEST(SharedLibrary, OpensTheFirstNameThatLoadsAndBindsItsFunctions)
{
    auto library = SharedLibrary::open({ "libstallwick-no-such-library.so.9", "libm.so.6" });
    ASSERT_TRUE(library) << library.error().text;
    EXPECT_EQ(library->name(), "libm.so.6");
    double (*cosine)(double) = nullptr;
    ASSERT_TRUE(library->bind(cosine, "cos"));
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

    auto missing = library->symbol("stallwick_no_such_symbol");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "libm.so.6: no symbol stallwick_no_such_symbol");
}

TEST(SharedLibrary, ALibraryThatIsNotThereIsAnErrorNamingIt)
{
    auto library = SharedLibrary::open({ "libstallwick-no-such-library.so.9", "libstallwick-nor-this.so.1" });
    ASSERT_FALSE(library);
    // When both names fail, the first is the one reported.
    EXPECT_TRUE(library.error().text.starts_with("could not load libstallwick-no-such-library.so.9: "))
        << library.error().text;
}

TEST(SharedLibrary, FillsEverySlotOrNone)
{
    std::array<void*, 2> slots {};
    // Each name ends in a null, and slots fill in the order of the names: cos in 0, sin in 1.
    auto filled = fill_library_slots("libm.so.6", "cos\0sin\0", slots);
    ASSERT_TRUE(filled) << filled.error().text;
    EXPECT_DOUBLE_EQ(reinterpret_cast<double (*)(double)>(slots[0])(0.0), 1.0);
    EXPECT_DOUBLE_EQ(reinterpret_cast<double (*)(double)>(slots[1])(0.0), 0.0);

    std::array<void*, 2> untouched {};
    // The name cos would resolve on its own, so a slot 0 left null shows that nothing is written
    // on partial success.
    auto missing = fill_library_slots("libm.so.6", "cos\0stallwick_no_such_symbol\0", untouched);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "libm.so.6: no symbol stallwick_no_such_symbol");
    EXPECT_EQ(untouched, (std::array<void*, 2> {}));

    auto absent = fill_library_slots("libstallwick-no-such-library.so.9", "cos\0", untouched);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().text.starts_with("could not load libstallwick-no-such-library.so.9: "));
}

} // namespace
} // namespace stallwick::platform
