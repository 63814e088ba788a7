/*
 * Turns parsed JSON into typed values and words the failure when a value does not fit. The
 * read_value overloads and the variant readers test a value's kind before taking it out, and on a
 * mismatch return a JsonError, usually describing the value through unexpected_text. ObjectReader
 * handles a record: its constructor settles on the object form, the array form or a failure, the
 * chained calls go through next_member to find a value and through take to keep a failure, and
 * finish chooses which recorded problem to report. Nothing is reported before finish, so a chain
 * has to end with it.
 */
#include "provider-api/json_read.hpp"

#include "platform/text.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace stallwick::provider {

namespace {

// The shortest text that reads back as `x`, always with a decimal point or an
// exponent: 2.0, 0.001, 1e20, 1.5e-7. Plain positional form is used while the
// value has at most 16 digits before the point and its first digit is within
// five places after it.
std::string float_text(double x)
{
    // NaN and the infinities have to leave early: to_chars writes them without an exponent, and
    // the split at 'e' below relies on one.
    if (std::isnan(x))
        return "NaN";
    if (std::isinf(x))
        return x < 0 ? "-inf" : "inf";
    // Both zeros compare equal to 0, so only the sign bit tells -0.0 from 0.0.
    if (x == 0)
        return std::signbit(x) ? "-0.0" : "0.0";

    char buffer[64];
    // With no precision given, to_chars writes the fewest digits that read back as the same
    // double, so 1500 becomes "1.5e+03". That form fits easily in 64 characters; it has no
    // terminator, hence the view ending at written.ptr.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    std::string_view scientific(buffer, written.ptr);

    std::string text;
    if (scientific.front() == '-') {
        text = "-";
        scientific.remove_prefix(1);
    }
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.')
            digits.push_back(c);
    }
    int exponent = 0;
    const std::string_view exponent_text = scientific.substr(e + 1);
    // from_chars accepts a leading minus but refuses a plus, so "+03" is read from its second
    // character and gives 3.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
        exponent_text.data() + exponent_text.size(), exponent);

    // The value is 0.<digits> times 10 to the power of `point`.
    const int length = static_cast<int>(digits.size());
    // For 1500 the digits are "15" and the exponent is 3, so point is 4: 0.15 times 10 to the
    // power of 4.
    const int point = exponent + 1;
    // A whole number: "15" with point 4 is padded with two zeros to "1500.0".
    if (point >= length && point <= 16)
        return text + digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
    // The point falls inside the digits: 12.5 has digits "125" and point 2.
    if (point > 0 && point <= 16)
        return text + digits.substr(0, static_cast<std::size_t>(point)) + "."
            + digits.substr(static_cast<std::size_t>(point));
    // 0.001 has point -2 and so gets two zeros after "0.". The smallest power of ten kept in this
    // form is 0.00001, with point -4; 0.000001 has point -5 and comes out as "1e-6".
    if (point > -5 && point <= 0)
        return text + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (length == 1)
        return fmt::format("{}{}e{}", text, digits, point - 1);
    // One digit now stands before the decimal point instead of none, so the exponent is one less
    // than point: 1.5e-7 has point -6.
    return fmt::format("{}{}.{}e{}", text, digits.front(), digits.substr(1), point - 1);
}

// The text in double quotes, with quotes, backslashes and control characters
// escaped (\n, \t, \r, \0, otherwise \u{1b}); everything else as it is.
std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // The name before `::` is looked up among namespaces and types only, so the parameter
        // called text does not hide the namespace. The decoded length moves i on, and start keeps
        // the place the character came from.
        const auto [cp, length] = text::decode_utf8_or_byte(text, i);
        i += length;
        // Each `continue` belongs to the for loop, not the switch, so a character escaped here
        // skips the control test below.
        switch (cp) {
        case U'"':
            out += "\\\"";
            continue;
        case U'\\':
            out += "\\\\";
            continue;
        case U'\n':
            out += "\\n";
            continue;
        case U'\r':
            out += "\\r";
            continue;
        case U'\t':
            out += "\\t";
            continue;
        case U'\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        // Covers the C0 controls, DEL and the C1 range. Anything else is copied as its source
        // bytes rather than encoded again from cp.
        const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
        if (control)
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
            out.append(text.substr(start, i - start));
    }
    out += '"';
    return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string variant_list(std::span<const std::string_view> variants)
{
    if (variants.size() == 1)
        return fmt::format("`{}`", variants[0]);
    if (variants.size() == 2)
        return fmt::format("`{}` or `{}`", variants[0], variants[1]);
    // An empty list would leave a bare "one of ", which is why unknown_variant deals with that
    // case before calling.
    std::string out = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i)
        out += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
    return out;
}

// Shared by the integer overloads of read_value; `name` is the type name shown in the failure.
// `out` is written only after the range test passes, so a failed read leaves it alone.
template <class Int> JsonResult<void> read_integer(const nlohmann::json& value, std::string_view name, Int& out)
{
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // numbers. Taken as int64_t, a value above that type's maximum would turn negative and a valid
    // u64 would be refused.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // in_range compares by value across signedness: 300 for a u8 fails as "invalid value:
        // integer `300`, expected u8", and -1 fails for every unsigned type.
        if (!std::in_range<Int>(number))
            return std::unexpected(invalid_value(value, name));
        out = static_cast<Int>(number);
        return {};
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (!std::in_range<Int>(number))
            return std::unexpected(invalid_value(value, name));
        out = static_cast<Int>(number);
        return {};
    }
    return std::unexpected(invalid_type(value, name));
}

} // namespace

std::string unexpected_text(const nlohmann::json& value)
{
    // The switch has no default, so a compiler can warn if the library's value_t gains a kind not
    // handled here.
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case nlohmann::json::value_t::string:
        return "string " + debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    case nlohmann::json::value_t::binary:
        return "byte array";
    }
    return "null";
}

JsonError missing_field(std::string_view key)
{
    return { fmt::format("missing field `{}`", key) };
}

// NOLINTBEGIN(bugprone-easily-swappable-parameters): the family of texts reads "<value>, expected <shape>".
JsonError invalid_type(const nlohmann::json& value, std::string_view expected)
{
    return { fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected) };
}

JsonError invalid_value(const nlohmann::json& value, std::string_view expected)
{
    return { fmt::format("invalid value: {}, expected {}", unexpected_text(value), expected) };
}

// Takes a number rather than a JSON value because the length reported is not always an array's
// size: for a record that ran out of elements it is the position of the field that could not be
// filled.
JsonError invalid_length(std::size_t length, std::string_view expected)
{
    return { fmt::format("invalid length {}, expected {}", length, expected) };
}

// NOLINTEND(bugprone-easily-swappable-parameters)

JsonError unknown_variant(std::string_view text, std::span<const std::string_view> variants)
{
    if (variants.empty())
        return { fmt::format("unknown variant `{}`, there are no variants", text) };
    return { fmt::format("unknown variant `{}`, expected {}", text, variant_list(variants)) };
}

JsonResult<void> read_value(const nlohmann::json& value, std::string& out)
{
    // The kind is tested first because get throws on a mismatch, whereas these readers hand
    // failures back as results.
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    out = value.get<std::string>();
    return {};
}

JsonResult<void> read_value(const nlohmann::json& value, bool& out)
{
    if (!value.is_boolean())
        return std::unexpected(invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
}

JsonResult<void> read_value(const nlohmann::json& value, std::uint8_t& out)
{
    return read_integer(value, "u8", out);
}

JsonResult<void> read_value(const nlohmann::json& value, std::uint16_t& out)
{
    return read_integer(value, "u16", out);
}

JsonResult<void> read_value(const nlohmann::json& value, std::uint32_t& out)
{
    return read_integer(value, "u32", out);
}

JsonResult<void> read_value(const nlohmann::json& value, std::uint64_t& out)
{
    return read_integer(value, "u64", out);
}

JsonResult<void> read_value(const nlohmann::json& value, std::int64_t& out)
{
    return read_integer(value, "i64", out);
}

JsonResult<void> read_value(const nlohmann::json& value, double& out)
{
    // Integers pass this test too, so 5 reads as 5.0. Integers beyond 2 to the power of 53 may be
    // rounded to the nearest double.
    if (!value.is_number())
        return std::unexpected(invalid_type(value, "f64"));
    out = value.get<double>();
    return {};
}

JsonResult<std::size_t> read_variant_index(
    const nlohmann::json& value, std::string_view shape, std::span<const std::string_view> variants)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, shape));
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < variants.size(); ++i) {
        // The match is exact, including case. With duplicate variants the lowest index wins.
        if (variants[i] == text)
            return i;
    }
    return std::unexpected(unknown_variant(text, variants));
}

JsonResult<std::size_t> read_variant_index_or_unit(
    const nlohmann::json& value, std::span<const std::string_view> variants)
{
    if (value.is_string())
        return read_variant_index(value, "string or map", variants);
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "string or map"));
    // Also catches the empty object, so begin() below points at a real member.
    if (value.size() != 1)
        return std::unexpected(invalid_value(value, "map with a single key"));
    const auto member = value.begin();
    // The key is wrapped as a JSON string to reuse the same lookup. It is judged before the
    // member's value, so an object with both an unknown key and a non-null value reports the
    // unknown variant.
    const std::size_t index = SW_TRY(read_variant_index(nlohmann::json(member.key()), "string or map", variants));
    if (!member.value().is_null())
        return std::unexpected(invalid_type(member.value(), "unit"));
    return index;
}

// Sets exactly one of m_object, m_array and m_failure. With neither pointer set, next_member
// returns null for every field, so the failure stored here reaches finish unchanged.
ObjectReader::ObjectReader(const nlohmann::json& value, std::string_view shape, ReadRules rules)
    : m_rules(rules)
    , m_shape(shape)
{
    if (value.is_object())
        m_object = &value;
    else if (value.is_array() && rules != ReadRules::document)
        m_array = &value;
    else
        m_failure = invalid_type(value, shape);
}

// `index` is written only when the variant is known, so the caller must see finish succeed before
// relying on it.
ObjectReader& ObjectReader::tag(std::string_view key, std::span<const std::string_view> variants, std::size_t& index)
{
    if (const nlohmann::json* member = next_member(key, Absence::is_missing_field)) {
        auto found = read_variant_index(*member, "variant identifier", variants);
        if (found)
            index = *found;
        else
            take(std::unexpected(std::move(found).error()), key);
    }
    return *this;
}

JsonResult<void> ObjectReader::finish() const
{
    if (m_failure)
        return std::unexpected(*m_failure);
    // m_fields is the record's full field count only once the whole chain has run. An array of 1
    // for three required fields gives "invalid length 1, expected struct X with 3 elements" if the
    // shape is "struct X".
    if (m_array) {
        const char* plural = m_fields == 1 ? "" : "s";
        if (m_ran_out_at)
            return std::unexpected(
                invalid_length(*m_ran_out_at, fmt::format("{} with {} element{}", m_shape, m_fields, plural)));
        if (m_array->size() > m_fields) {
            if (m_rules == ReadRules::request_in_tagged_value)
                return std::unexpected(
                    invalid_length(m_array->size(), fmt::format("{} element{} in sequence", m_fields, plural)));
            return std::unexpected(invalid_length(m_array->size(), "fewer elements in array"));
        }
        return {};
    }
    // Comes after m_failure, so a malformed member outranks a missing one even if the missing one
    // was asked for earlier.
    if (m_first_missing)
        return std::unexpected(missing_field(*m_first_missing));
    return {};
}

const nlohmann::json* ObjectReader::next_member(std::string_view key, Absence absence)
{
    // Counted before any early return: finish needs the total even when reading has stopped, and
    // the array form uses the count as the element's position.
    const std::size_t position = m_fields++;
    if (m_array) {
        // Elements are read in order and the first failure, or the end of
        // the array at a field that needs a value, stops the reading.
        if (m_failure || m_ran_out_at)
            return nullptr;
        if (position < m_array->size())
            return &(*m_array)[position];
        // A field that may be absent passes without a mark, so the position recorded can exceed
        // the array's size: with one element, an optional second field and a required third, it is
        // 2.
        if (absence != Absence::is_allowed)
            m_ran_out_at = position;
        return nullptr;
    }
    // Under request rules every present member is read, so the failure of
    // the smallest key can be told whatever the order of the calls.
    if (!m_object || (m_failure && m_rules == ReadRules::document))
        return nullptr;
    // A member that is present but null counts as found, so a required field hands the null to its
    // reader instead of being reported as missing.
    const auto found = m_object->find(key);
    if (found != m_object->end())
        return &*found;
    // Fields marked is_missing_in_array are not recorded here, so in an object their absence is
    // accepted. Only the first missing key in call order is kept.
    if (absence == Absence::is_missing_field && !m_first_missing)
        m_first_missing = std::string(key);
    return nullptr;
}

void ObjectReader::take(JsonResult<void> read, std::string_view key)
{
    if (read)
        return;
    const bool first = !m_failure;
    // Matters only for objects under request rules, since otherwise next_member yields nothing
    // after a failure. If "node" fails and then "id" does, "id" sorts lower and replaces it.
    const bool sorts_before = m_object && m_rules != ReadRules::document && key < m_failure_key;
    if (first || sorts_before) {
        m_failure = std::move(read).error();
        m_failure_key = std::string(key);
    }
}

namespace json_detail {

bool is_null(const nlohmann::json& value)
{
    return value.is_null();
}

JsonResult<std::size_t> array_size(const nlohmann::json& value, std::string_view shape)
{
    if (!value.is_array())
        return std::unexpected(invalid_type(value, shape));
    return value.size();
}

// Does no bounds check of its own; the templates keep index below the size they got from
// array_size.
const nlohmann::json& element(const nlohmann::json& array, std::size_t index)
{
    return array[index];
}

// Keys are copied but the values are pointers into `value`, so the result must not outlive it or
// be used after it is changed.
JsonResult<std::vector<std::pair<std::string, const nlohmann::json*>>> object_members(
    const nlohmann::json& value, std::string_view shape)
{
    if (!value.is_object())
        return std::unexpected(invalid_type(value, shape));
    std::vector<std::pair<std::string, const nlohmann::json*>> members;
    members.reserve(value.size());
    for (auto member = value.begin(); member != value.end(); ++member)
        members.emplace_back(member.key(), &member.value());
    return members;
}

} // namespace json_detail

} // namespace stallwick::provider
