/*
 * Writes compact JSON straight into one string that is sized ahead, with m_used marking where the
 * text ends. Each value writer first lets before_value place the comma, which m_fresh holds back
 * after an opening bracket or a key, and then appends its bytes. Common texts and numbers are
 * written here; the library's serializer gets text that is not UTF-8 and value kinds without a
 * case of their own. Keys given one by one must arrive sorted, while tree sorts them itself.
 */
#include "ffi/json_text.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

namespace stallwick::ffi {

namespace {

using Json = nlohmann::ordered_json;

// Printable ASCII other than the quote and the backslash: written as it is.
constexpr std::array<bool, 256> k_plain_bytes = [] {
    // 0x7f counts as plain too. Bytes from 0x80 up do not, so text outside ASCII leaves the fast
    // path in escaped and has its UTF-8 checked.
    std::array<bool, 256> plain {};
    for (int byte = 0x20; byte < 0x80; ++byte)
        plain[byte] = byte != '"' && byte != '\\';
    return plain;
}();

[[maybe_unused]] bool is_plain(std::string_view text)
{
    for (const char c : text) {
        if (!k_plain_bytes[static_cast<unsigned char>(c)])
            return false;
    }
    return true;
}

} // namespace

JsonText::JsonText(std::size_t reserve)
{
    m_out.resize(std::max<std::size_t>(reserve, 256));
}

std::string JsonText::take() &&
{
    // Cuts off the unused room. m_used is not reset, so nothing may be written with this object
    // afterwards.
    m_out.resize(m_used);
    return std::move(m_out);
}

void JsonText::grow(std::size_t count)
{
    // Doubling keeps the moves few, and the sum covers a piece larger than that: with 256 bytes,
    // 250 used and 600 wanted, the size becomes 850, not 512. A pointer from an earlier room call
    // may dangle after this.
    m_out.resize(std::max(m_out.size() * 2, m_used + count));
}

void JsonText::dumped(const Json& value)
{
    std::string scratch;
    nlohmann::detail::serializer<Json> serializer(
        nlohmann::detail::output_adapter<char>(scratch), ' ', Json::error_handler_t::replace);
    serializer.dump(value, false, false, 0);
    put(scratch);
}

void JsonText::begin_object()
{
    before_value();
    put('{');
    m_fresh = true;
#ifndef NDEBUG
    // One entry for each open object, so the keys of an inner object are not compared with those
    // of the outer one.
    m_last_keys.emplace_back();
#endif
}

void JsonText::end_object()
{
    put('}');
    m_fresh = false;
#ifndef NDEBUG
    m_last_keys.pop_back();
#endif
}

void JsonText::begin_array()
{
    before_value();
    put('[');
    m_fresh = true;
}

void JsonText::end_array()
{
    put(']');
    m_fresh = false;
}

void JsonText::key(std::string_view name)
{
#ifndef NDEBUG
    assert(!m_last_keys.empty() && "a key outside an object");
    assert((m_last_keys.back().empty() || m_last_keys.back() < name) && "keys out of byte order");
    m_last_keys.back() = name;
#endif
    assert(is_plain(name) && "a key that needs escapes");
    // `,"name":` in one piece.
    char* at = room(name.size() + 4);
    if (!m_fresh)
        *at++ = ',';
    *at++ = '"';
    at = std::copy(name.begin(), name.end(), at);
    *at++ = '"';
    *at++ = ':';
    m_used = static_cast<std::size_t>(at - m_out.data());
    // The value after the colon must not get a comma; before_value then clears the flag, so the
    // next member does.
    m_fresh = true;
}

void JsonText::escaped(std::string_view value)
{
    // Most texts are plain: copied as they are checked, in one pass.
    char* at = room(value.size() + 2);
    *at++ = '"';
    bool plain = true;
    for (const char c : value) {
        if (!k_plain_bytes[static_cast<unsigned char>(c)]) {
            plain = false;
            break;
        }
        *at++ = c;
    }
    // m_used moves only here. After an early stop the bytes copied so far lie past the end of the
    // text, and the slower path writes over them.
    if (plain) {
        *at++ = '"';
        m_used = static_cast<std::size_t>(at - m_out.data());
        return;
    }
    if (!text::is_valid_utf8(value)) {
        dumped(Json(std::string(value)));
        return;
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    put('"');
    // Bytes between escapes are copied as runs. For a, newline, b the run "a" is put at i = 1,
    // start becomes 2, the escape follows, and the put after the loop adds "b".
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        put(value.substr(start, i - start));
        start = i + 1;
        switch (byte) {
        case '"':
            put("\\\"");
            break;
        case '\\':
            put("\\\\");
            break;
        case '\b':
            put("\\b");
            break;
        case '\f':
            put("\\f");
            break;
        case '\n':
            put("\\n");
            break;
        case '\r':
            put("\\r");
            break;
        case '\t':
            put("\\t");
            break;
        default: {
            const char escape[] = { '\\', 'u', '0', '0', k_hex[byte >> 4], k_hex[byte & 0xF] };
            put(std::string_view(escape, sizeof escape));
        }
        }
    }
    put(value.substr(start));
    put('"');
}

void JsonText::text(std::string_view value)
{
    before_value();
    escaped(value);
}

template <class Integer> void JsonText::put_integer(Integer value)
{
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so to_chars cannot run out of room and its error code is not looked at.
    constexpr std::size_t k_digits = 24;
    char* at = room(k_digits);
    m_used = static_cast<std::size_t>(std::to_chars(at, at + k_digits, value).ptr - m_out.data());
}

void JsonText::put_reading(double value)
{
    if (!std::isfinite(value)) {
        put("null");
        return;
    }
    // The library's own number writer, as its dump uses it.
    char* at = room(64);
    m_used = static_cast<std::size_t>(nlohmann::detail::to_chars(at, at + 64, value) - m_out.data());
}

void JsonText::whole(std::uint64_t value)
{
    before_value();
    put_integer(value);
}

void JsonText::signed_whole(std::int64_t value)
{
    before_value();
    put_integer(value);
}

void JsonText::reading(double value)
{
    before_value();
    put_reading(value);
}

void JsonText::truth(bool value)
{
    before_value();
    put(value ? std::string_view("true") : std::string_view("false"));
}

void JsonText::null()
{
    before_value();
    put("null");
}

// Nothing is checked here: the text must be exactly one complete value, as an empty one would
// leave a comma or a key with no value.
void JsonText::raw(std::string_view written)
{
    before_value();
    put(written);
}

void JsonText::tree(const Json& value)
{
    // One call serves the whole tree, since tree_value writes its own commas and leaves m_fresh
    // alone.
    before_value();
    tree_value(value);
}

void JsonText::tree_value(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        std::vector<const Json::object_t::value_type*> members;
        members.reserve(value.size());
        for (const auto& member : value.get_ref<const Json::object_t&>())
            members.push_back(&member);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        put('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i != 0)
                put(',');
            escaped(members[i]->first);
            put(':');
            tree_value(members[i]->second);
        }
        put('}');
        return;
    }
    case Json::value_t::array: {
        put('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                put(',');
            first = false;
            tree_value(element);
        }
        put(']');
        return;
    }
    case Json::value_t::string:
        escaped(value.get_ref<const std::string&>());
        return;
    // Unsigned and signed are kept apart so that values above 9223372036854775807 stay exact.
    case Json::value_t::number_unsigned:
        put_integer(value.get<std::uint64_t>());
        return;
    case Json::value_t::number_integer:
        put_integer(value.get<std::int64_t>());
        return;
    case Json::value_t::number_float:
        put_reading(value.get<double>());
        return;
    case Json::value_t::boolean:
        put(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
        return;
    case Json::value_t::null:
        put("null");
        return;
    // Binary and discarded values end up here.
    default:
        dumped(value);
        return;
    }
}

} // namespace stallwick::ffi
