/*
 * Round-trips short strings through each padding length, and checks that malformed texts are
 * refused.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace stallwick::platform;

TEST(Base64, EncodesAndReadsPaddedStandardBase64)
{
    // The length 3 is given because a string made from the bare literal would end at its leading
    // zero byte.
    for (const std::string& bytes :
        std::vector<std::string> { "", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3) }) {
        const auto text = base64_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64_decode(text), bytes);
    }
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    for (const char* bad : { "YWI", "Y=I=", "YW!=", "YWI=YWI=x", "====" })
        EXPECT_FALSE(base64_decode(bad)) << bad;
}
