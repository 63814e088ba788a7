/*
 * Turns single members of a parsed JSON object into text, numbers or flags. Each getter asks
 * find_member for the element, then tries the JSON types it accepts one after another and gives an
 * empty optional for the rest, so a caller cannot tell a missing member from an unusable one.
 * Numbers sent as text go through std::from_chars, and they count only when the whole text was
 * consumed. The pointers handed out by find_member and expect_list lead into the caller's value,
 * which has to stay alive and unchanged while they are in use.
 */
#include "proxmox/json_members.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace stallwick::proxmox {

namespace {

bool is_all_digits(std::string_view text)
{
    // all_of is true for an empty range, so without this test an empty text would pass as digits.
    if (text.empty())
        return false;
    return std::ranges::all_of(text, stallwick::text::is_ascii_digit);
}

} // namespace

const nlohmann::json* find_member(const nlohmann::json& value, std::string_view member)
{
    if (!value.is_object())
        return nullptr;
    const auto found = value.find(member);
    if (found == value.end())
        return nullptr;
    return &*found;
}

std::optional<std::uint64_t> parse_u64_text(std::string_view text)
{
    // from_chars takes no leading '+', so one is cut off here; "++5" still fails the digit test.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (!is_all_digits(text))
        return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // A digit text above 18446744073709551615 ends in an out-of-range error and gives nothing,
    // whereas get_u64 caps a float of that size.
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

std::optional<std::string> get_text(const nlohmann::json& value, std::string_view member)
{
    const nlohmann::json* found = find_member(value, member);
    if (found == nullptr)
        return std::nullopt;
    if (found->is_string())
        return found->get<std::string>();
    if (found->is_number())
        return found->dump();
    return std::nullopt;
}

std::optional<std::uint64_t> get_u64(const nlohmann::json& value, std::string_view member)
{
    const nlohmann::json* found = find_member(value, member);
    if (found == nullptr)
        return std::nullopt;
    // is_number_integer is true for unsigned values as well, so this test comes first; otherwise a
    // value above the signed maximum would be read as int64_t and could be refused as negative.
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    if (found->is_number_integer()) {
        const auto number = found->get<std::int64_t>();
        if (number < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(number);
    }
    if (found->is_number_float()) {
        const double number = found->get<double>();
        // Casting NaN or a double outside the target's range is undefined, so those cases leave
        // before the cast below, which turns 3.9 into 3.
        if (std::isnan(number) || number < 0)
            return std::nullopt;
        // 2^64 is the first double that does not fit.
        if (number >= 18446744073709551616.0)
            return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(number);
    }
    if (found->is_string())
        return parse_u64_text(found->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::int64_t> get_i64(const nlohmann::json& value, std::string_view member)
{
    const nlohmann::json* found = find_member(value, member);
    if (found == nullptr)
        return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto number = found->get<std::uint64_t>();
        // 9223372036854775808 is one above the signed maximum and gives nothing here instead of
        // wrapping to a negative number.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    if (!found->is_string())
        return std::nullopt;
    std::string_view text = found->get_ref<const std::string&>();
    bool negative = false;
    // The sign comes off so that the digit test sees bare digits; "+-5" fails there because only
    // one sign is removed.
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!is_all_digits(text))
        return std::nullopt;
    // Read the magnitude with its sign so that the most negative value fits.
    const std::string signed_text = negative ? fmt::format("-{}", text) : std::string(text);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), number);
    if (error != std::errc {} || end != signed_text.data() + signed_text.size())
        return std::nullopt;
    return number;
}

std::optional<double> get_f64(const nlohmann::json& value, std::string_view member)
{
    const nlohmann::json* found = find_member(value, member);
    if (found == nullptr)
        return std::nullopt;
    if (found->is_number())
        return found->get<double>();
    if (!found->is_string())
        return std::nullopt;
    std::string_view text = found->get_ref<const std::string&>();
    if (text.starts_with('+'))
        text.remove_prefix(1);
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // "0.25" is read to its end and accepted, while "0.25%" stops at the '%' and gives nothing.
    if (text.empty() || error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

std::optional<bool> get_flag(const nlohmann::json& value, std::string_view member)
{
    const nlohmann::json* found = find_member(value, member);
    if (found == nullptr)
        return std::nullopt;
    if (found->is_boolean())
        return found->get<bool>();
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>() != 0;
    if (found->is_number_integer())
        return found->get<std::int64_t>() != 0;
    if (found->is_number_float())
        return true;
    if (found->is_string())
        return found->get_ref<const std::string&>() == "1";
    return std::nullopt;
}

std::expected<std::vector<const nlohmann::json*>, provider::ProviderError> expect_list(
    const nlohmann::json& value, std::string_view what)
{
    if (!value.is_array())
        return std::unexpected(provider::ProviderError::bad_answer(fmt::format("{}: expected a list", what)));
    std::vector<const nlohmann::json*> elements;
    elements.reserve(value.size());
    // The list holds addresses and no copies, which keeps large answers cheap.
    for (const auto& element : value)
        elements.push_back(&element);
    return elements;
}

} // namespace stallwick::proxmox
