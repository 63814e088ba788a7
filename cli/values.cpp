/*
 * Turns command-line text into numbers, enum values and byte sizes, and enum values back into
 * names. The number readers share one path: at most one sign is removed, read_digits builds a
 * 64-bit value, and the result is compared with the limit of the target type before it is
 * narrowed. parse_size adds trimming, a unit letter and a second overflow check on top of
 * read_u64. No state is kept between calls.
 */
#include "cli/values.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

#include <limits>

namespace stallwick::cli {

namespace {

using text::is_ascii_digit;

// Digits only, at least one, with no overflow of 64 bits.
std::optional<std::uint64_t> read_digits(std::string_view digits)
{
    // Without this, "" and a lone sign would be read as 0.
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c))
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap unnoticed. After
        // 1844674407370955161 a further 5 passes, since (max - 5) / 10 is that same number; a 6
        // gives one less and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Removes one plus only; a second sign, or a minus, then fails as a non-digit. The limit is
// inclusive, so callers can narrow the result without loss.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t most)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    auto value = read_digits(text);
    if (!value || *value > most)
        return std::nullopt;
    return value;
}

// Expects an upper-case letter and returns 0 for anything that is no unit, which no real
// multiplier can be.
std::uint64_t unit_multiplier(char letter)
{
    switch (letter) {
    case 'K':
        return std::uint64_t { 1 } << 10;
    case 'M':
        return std::uint64_t { 1 } << 20;
    case 'G':
        return std::uint64_t { 1 } << 30;
    case 'T':
        return std::uint64_t { 1 } << 40;
    default:
        return 0;
    }
}

} // namespace

std::string_view output_format_name(OutputFormat format)
{
    // Relies on the enumerators counting from 0 in the order of the name array.
    return k_output_format_names[static_cast<std::size_t>(format)];
}

std::string_view on_off_name(OnOff value)
{
    return k_on_off_names[static_cast<std::size_t>(value)];
}

// The words are spelled out again here, so a change to k_output_format_names must be made in both
// places.
std::optional<OutputFormat> read_output_format(std::string_view text)
{
    if (text == "table")
        return OutputFormat::table;
    if (text == "json")
        return OutputFormat::json;
    return std::nullopt;
}

std::optional<OnOff> read_on_off(std::string_view text)
{
    if (text == "on")
        return OnOff::on;
    if (text == "off")
        return OnOff::off;
    return std::nullopt;
}

std::optional<std::uint8_t> read_u8(std::string_view text)
{
    auto value = read_unsigned(text, std::numeric_limits<std::uint8_t>::max());
    if (!value)
        return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

std::optional<std::uint16_t> read_u16(std::string_view text)
{
    auto value = read_unsigned(text, std::numeric_limits<std::uint16_t>::max());
    if (!value)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> read_u32(std::string_view text)
{
    auto value = read_unsigned(text, std::numeric_limits<std::uint32_t>::max());
    if (!value)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> read_u64(std::string_view text)
{
    return read_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::size_t> read_word(std::string_view text)
{
    auto value = read_unsigned(text, std::numeric_limits<std::size_t>::max());
    if (!value)
        return std::nullopt;
    return static_cast<std::size_t>(*value);
}

// Reads the magnitude as unsigned, because that of the lowest value, 2^63, does not fit the signed
// type.
std::optional<std::int64_t> read_i64(std::string_view text)
{
    bool negative = text.starts_with('-');
    if (negative || text.starts_with('+'))
        text.remove_prefix(1);
    auto magnitude = read_digits(text);
    if (!magnitude)
        return std::nullopt;
    constexpr auto k_most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (*magnitude > k_most)
            return std::nullopt;
        return static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > k_most + 1)
        return std::nullopt;
    // Returned directly, since casting 2^63 to the signed type and negating it cannot give a
    // proper result.
    if (*magnitude == k_most + 1)
        return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
}

std::expected<std::uint64_t, core::CoreError> parse_size(std::string_view text)
{
    // Quotes the text as given, not the trimmed copy, so the user sees the blanks too.
    auto refuse = [&] {
        return std::unexpected(
            core::CoreError::config(fmt::format("\"{}\" is not a size: write it like 8G or 512M", text)));
    };
    auto size = text::trim_unicode_space(text);
    if (size.empty())
        return refuse();
    std::uint64_t multiplier = 1;
    const char last = text::ascii_to_upper(size.back());
    if (auto unit = unit_multiplier(last); unit != 0) {
        multiplier = unit;
        // Only the letter goes: "8 G" leaves "8 ", and read_u64 refuses the blank.
        size.remove_suffix(1);
        if (size.empty())
            return refuse();
    }
    auto number = read_u64(size);
    if (!number)
        return refuse();
    // The multiplier is at least 1, so the division is defined. For T the quotient is 16777215, so
    // 16777216T stops here instead of wrapping to 0.
    if (*number > std::numeric_limits<std::uint64_t>::max() / multiplier)
        return refuse();
    return *number * multiplier;
}

} // namespace stallwick::cli
