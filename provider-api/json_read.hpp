#pragma once

// Reading records from parsed JSON, field by field, with failure texts of one
// fixed family:
//
//   missing field `guest`
//   invalid type: string "x", expected struct Guest
//   invalid value: integer `-1`, expected u32
//   invalid length 1, expected a tuple of size 2
//   unknown variant `decade`, expected one of `hour`, `day`, `week`, `month`, `year`
//
// A value is described as null, boolean `true`, integer `5`, floating point
// `2.0`, string "abc", sequence or map. The expected shape is named by the
// reader: "struct Guest", "enum Range", "u32", "a string", "a sequence" ...
//
// A record's reader is one chain over an ObjectReader opened with the record's
// shape name, naming the fields in declared order:
//
//   JsonResult<void> read_value(const nlohmann::json& value, GuestRef& out)
//   {
//       return ObjectReader(value, "struct GuestRef")
//           .required("node", out.node)
//           .required("kind", out.kind)
//           .required("id", out.id)
//           .finish();
//   }
//
// Field values are read by the read_value overloads below; a record type gets
// its own overload in its own namespace, where the templates find it.
// read_json<T> is the entry point for callers.

#include "provider-api/records.hpp"
#include "provider-api/try.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stallwick::provider {

struct [[nodiscard]] JsonError {
    std::string text;
    bool operator==(const JsonError&) const = default;
};

template <class T> using JsonResult = std::expected<T, JsonError>;

// How a failure text names a value: "null", "boolean `true`", "integer `-5`",
// "floating point `2.0`", "string \"abc\"", "sequence", "map".
std::string unexpected_text(const nlohmann::json& value);

JsonError missing_field(std::string_view key);
JsonError invalid_type(const nlohmann::json& value, std::string_view expected);
JsonError invalid_value(const nlohmann::json& value, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected `a`", "... `a` or `b`", "... one of `a`, `b`, `c`".
JsonError unknown_variant(std::string_view text, std::span<const std::string_view> variants);

// Primitive readers. Each fills `out` or fails, naming the expected shape as
// "a string", "a boolean", "u8", "u16", "u32", "u64", "i64" or "f64". An integer
// outside the type's range is an invalid value; a float where an integer is
// expected is an invalid type; any number is taken as an f64.
JsonResult<void> read_value(const nlohmann::json& value, std::string& out);
JsonResult<void> read_value(const nlohmann::json& value, bool& out);
JsonResult<void> read_value(const nlohmann::json& value, std::uint8_t& out);
JsonResult<void> read_value(const nlohmann::json& value, std::uint16_t& out);
JsonResult<void> read_value(const nlohmann::json& value, std::uint32_t& out);
JsonResult<void> read_value(const nlohmann::json& value, std::uint64_t& out);
JsonResult<void> read_value(const nlohmann::json& value, std::int64_t& out);
JsonResult<void> read_value(const nlohmann::json& value, double& out);

// The position of the variant a string names among `variants`. Anything but a
// string fails as an invalid type, expected `shape` ("enum Range").
JsonResult<std::size_t> read_variant_index(
    const nlohmann::json& value, std::string_view shape, std::span<const std::string_view> variants);

// The variant a request names: its text, or an object of exactly one member
// whose key is the text and whose value is null. Fails with "invalid value:
// map, expected map with a single key", "invalid type: ..., expected unit" for
// a member value other than null, "invalid type: ..., expected string or map"
// for anything else, and the unknown variant text.
JsonResult<std::size_t> read_variant_index_or_unit(
    const nlohmann::json& value, std::span<const std::string_view> variants);

// An enumeration read by read_variant_index_or_unit.
template <class E> JsonResult<void> read_request_enum(const nlohmann::json& value, E& out)
{
    const std::size_t index = SW_TRY(read_variant_index_or_unit(value, enum_texts<E>()));
    out = static_cast<E>(index);
    return {};
}

// An enumeration written as its text (enum_texts<E>); `shape` is "enum Range".
template <class E> JsonResult<void> read_enum(const nlohmann::json& value, std::string_view shape, E& out)
{
    const std::size_t index = SW_TRY(read_variant_index(value, shape, enum_texts<E>()));
    out = static_cast<E>(index);
    return {};
}

// null reads as absent, anything else as a T.
template <class T> JsonResult<void> read_value(const nlohmann::json& value, std::optional<T>& out);
// An array, expected "a sequence"; the first failing element decides.
template <class T> JsonResult<void> read_value(const nlohmann::json& value, std::vector<T>& out);
// A two-element array, expected "a tuple of size 2".
template <class A, class B> JsonResult<void> read_value(const nlohmann::json& value, std::pair<A, B>& out);

// A T from a whole JSON value, or the first failure.
template <class T> JsonResult<T> read_json(const nlohmann::json& value)
{
    T out {};
    SW_TRY(read_value(value, out));
    return out;
}

// How ObjectReader takes a record.
enum class ReadRules : std::uint8_t {
    // An object only; members are read in call order and the first failure stops.
    document,
    // An object or an array. Of an object's members that fail, the one whose
    // key sorts first (byte order) is reported, before any missing member. An
    // array holds the fields in call order: a field past its end takes its
    // default (defaulted and optional fields), or fails the record with
    // "invalid length {position}, expected {shape} with {n} elements";
    // surplus elements fail with "invalid length {size}, expected fewer
    // elements in array".
    request,
    // As request, for a record inside a tagged value: surplus elements fail
    // with "invalid length {size}, expected {n} elements in sequence".
    request_in_tagged_value,
};

// Reads one JSON object into a record, key by key. Each call reads one member
// into `out`. Members that are present are read in call order and the first
// failure stops reading; only when all of them read does finish() report the
// first required member that was missing. Keys never asked for are ignored.
// A value that is not an object fails as an invalid type, expected `shape`.
// The reader refers to `value`, which must outlive it; it is meant to be used
// as one expression, ending in finish().
class ObjectReader {
public:
    ObjectReader(const nlohmann::json& value, std::string_view shape, ReadRules rules = ReadRules::document);

    // Missing: "missing field `key`".
    template <class T> ObjectReader& required(std::string_view key, T& out)
    {
        if (const nlohmann::json* member = next_member(key, Absence::is_missing_field))
            take(read_value(*member, out), key);
        return *this;
    }

    // Missing or null: absent.
    template <class T> ObjectReader& optional(std::string_view key, std::optional<T>& out)
    {
        out.reset();
        if (const nlohmann::json* member = next_member(key, Absence::is_allowed))
            take(read_value(*member, out), key);
        return *this;
    }

    // Missing: `out` keeps the value it has. A present member is read as a T.
    template <class T> ObjectReader& defaulted(std::string_view key, T& out)
    {
        if (const nlohmann::json* member = next_member(key, Absence::is_allowed))
            take(read_value(*member, out), key);
        return *this;
    }

    // The same with a reader of its own for the member's value:
    // read(const nlohmann::json&, T&) -> JsonResult<void>.
    template <class T, class Read> ObjectReader& required(std::string_view key, T& out, Read read)
    {
        if (const nlohmann::json* member = next_member(key, Absence::is_missing_field))
            take(read(*member, out), key);
        return *this;
    }
    template <class T, class Read> ObjectReader& optional(std::string_view key, std::optional<T>& out, Read read)
    {
        out.reset();
        if (const nlohmann::json* member = next_member(key, Absence::is_allowed))
            take(read_optional_with(*member, out, read), key);
        return *this;
    }
    template <class T, class Read> ObjectReader& defaulted(std::string_view key, T& out, Read read)
    {
        if (const nlohmann::json* member = next_member(key, Absence::is_allowed))
            take(read(*member, out), key);
        return *this;
    }

    // Missing from an object or null: absent. In the array form the element
    // must be there (null for absent).
    template <class T> ObjectReader& nullable(std::string_view key, std::optional<T>& out)
    {
        out.reset();
        if (const nlohmann::json* member = next_member(key, Absence::is_missing_in_array))
            take(read_value(*member, out), key);
        return *this;
    }

    // The member names a variant: `index` is its position among `variants`.
    // Required; a member that is not a string is expected "variant identifier".
    ObjectReader& tag(std::string_view key, std::span<const std::string_view> variants, std::size_t& index);

    JsonResult<void> finish() const;

private:
    enum class Absence : std::uint8_t { is_missing_field, is_allowed, is_missing_in_array };

    template <class T, class Read>
    static JsonResult<void> read_optional_with(const nlohmann::json& value, std::optional<T>& out, Read& read);

    // The member to read, or null when it is missing or reading has stopped.
    const nlohmann::json* next_member(std::string_view key, Absence absence);
    void take(JsonResult<void> read, std::string_view key = {});

    ReadRules m_rules = ReadRules::document;
    std::string m_shape;
    const nlohmann::json* m_object = nullptr;
    const nlohmann::json* m_array = nullptr;
    std::size_t m_fields = 0; // members asked for so far
    std::optional<JsonError> m_failure;
    std::string m_failure_key; // request rules: the key of m_failure
    std::optional<std::string> m_first_missing;
    std::optional<std::size_t> m_ran_out_at; // the array form ended before this field
};

// Access to arrays for the templates, so this header needs only json_fwd.hpp.
namespace json_detail {
bool is_null(const nlohmann::json& value);
// The number of elements, or an invalid type, expected `shape`, for a non-array.
JsonResult<std::size_t> array_size(const nlohmann::json& value, std::string_view shape);
const nlohmann::json& element(const nlohmann::json& array, std::size_t index);
// The members of an object in key order, or an invalid type, expected `shape`.
JsonResult<std::vector<std::pair<std::string, const nlohmann::json*>>> object_members(
    const nlohmann::json& value, std::string_view shape);
} // namespace json_detail

template <class T, class Read>
JsonResult<void> ObjectReader::read_optional_with(const nlohmann::json& value, std::optional<T>& out, Read& read)
{
    if (json_detail::is_null(value)) {
        out.reset();
        return {};
    }
    T item {};
    SW_TRY(read(value, item));
    out = std::move(item);
    return {};
}

// A list whose elements `read` takes, expected "a sequence".
template <class T, class Read> JsonResult<void> read_list(const nlohmann::json& value, std::vector<T>& out, Read read)
{
    const std::size_t size = SW_TRY(json_detail::array_size(value, "a sequence"));
    std::vector<T> items;
    items.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        T item {};
        SW_TRY(read(json_detail::element(value, i), item));
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

// A map from any key to values `read` takes, expected "a map"; the first
// failing value (in key order) decides.
template <class Map, class Read> JsonResult<void> read_map(const nlohmann::json& value, Map& out, Read read)
{
    const auto members = SW_TRY(json_detail::object_members(value, "a map"));
    Map items;
    for (const auto& [key, member] : members) {
        typename Map::mapped_type item {};
        SW_TRY(read(*member, item));
        items.emplace(key, std::move(item));
    }
    out = std::move(items);
    return {};
}

template <class T> JsonResult<void> read_value(const nlohmann::json& value, std::optional<T>& out)
{
    if (json_detail::is_null(value)) {
        out.reset();
        return {};
    }
    T item {};
    SW_TRY(read_value(value, item));
    out = std::move(item);
    return {};
}

template <class T> JsonResult<void> read_value(const nlohmann::json& value, std::vector<T>& out)
{
    const std::size_t size = SW_TRY(json_detail::array_size(value, "a sequence"));
    std::vector<T> items;
    items.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        T item {};
        SW_TRY(read_value(json_detail::element(value, i), item));
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

template <class A, class B> JsonResult<void> read_value(const nlohmann::json& value, std::pair<A, B>& out)
{
    constexpr std::string_view k_shape = "a tuple of size 2";
    const std::size_t size = SW_TRY(json_detail::array_size(value, k_shape));
    // Elements are read before the length is judged, so a bad first element
    // of a one-element array is reported as itself.
    if (size < 1)
        return std::unexpected(invalid_length(0, k_shape));
    SW_TRY(read_value(json_detail::element(value, 0), out.first));
    if (size < 2)
        return std::unexpected(invalid_length(1, k_shape));
    SW_TRY(read_value(json_detail::element(value, 1), out.second));
    if (size > 2)
        return std::unexpected(invalid_length(size, "fewer elements in array"));
    return {};
}

} // namespace stallwick::provider
