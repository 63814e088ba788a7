/*
 * Checks that fingerprints are read from hex in several spellings, that other text is refused, and
 * that they are written in one fixed form which reads back to the same 32 bytes.
 */
#include "proxmox/fingerprint.hpp"

#include "platform/text.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace stallwick::proxmox;

namespace {

const std::string k_upper = "0123456789ABCDEF0123456789ABCDEFFEDCBA9876543210FEDCBA9876543210";
const std::string k_formatted = "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:"
                                "FE:DC:BA:98:76:54:32:10:FE:DC:BA:98:76:54:32:10";

// Spelled out as bytes, so that the parser is not checked against itself.
Fingerprint sample()
{
    return { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc,
        0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10 };
}

} // namespace

TEST(Fingerprint, ParsesHexWithSeparatorsInEitherCase)
{
    const std::string lower = stallwick::text::ascii_lower(k_upper);
    // Separators may be mixed, repeated, uneven or at the ends; the 64 digits are what counts.
    const std::string accepted[] = {
        k_upper,
        lower,
        k_formatted,
        "01-23-45-67-89-ab-cd-ef 0123456789ABCDEF:FE:DC:BA:98:76:54:32:10:FEDCBA98 76543210",
        ":::" + k_upper + "- -",
    };
    for (const auto& text : accepted) {
        SCOPED_TRACE(text);
        auto got = parse_fingerprint(text);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, sample());
    }
}

TEST(Fingerprint, RefusesAnythingElse)
{
    // The cases with "G", "0x" and "+1" are still 64 characters long, so the length cannot be what
    // refuses them. 62 digits make 31 bytes, one too few, and 63 leave half a byte.
    const std::string refused[] = {
        "",
        k_upper.substr(0, 62),
        k_upper + "00",
        k_upper.substr(0, 63),
        k_upper.substr(0, 63) + "G",
        "0x" + k_upper.substr(2),
        k_upper.substr(0, 32) + "\t" + k_upper.substr(32),
        k_upper.substr(0, 32) + "_" + k_upper.substr(32),
        "+1" + k_upper.substr(2),
        std::string(64, ':'),
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_fingerprint(text));
    }
}

TEST(Fingerprint, FormatsUpperCaseJoinedByColons)
{
    EXPECT_EQ(format_fingerprint(sample()), k_formatted);
    // 32 pairs of digits and 31 colons: 64 + 31 = 95.
    EXPECT_EQ(format_fingerprint(sample()).size(), 95u);
    Fingerprint zeros {};
    std::string zero_text = "00";
    for (int i = 1; i < 32; ++i)
        zero_text += ":00";
    EXPECT_EQ(format_fingerprint(zeros), zero_text);
    EXPECT_EQ(parse_fingerprint(format_fingerprint(sample())), sample());
}
