#pragma once

// Compact JSON written straight into one string, as the bridge sends it:
// no spaces, object members in ascending byte order of their keys (the
// caller writes them in that order), texts escaped as nlohmann's dump does,
// text that is not UTF-8 with U+FFFD in its place, integers exact in 64 bits.
// Big answers are written with it field by field instead of building a tree.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::ffi {

class JsonText {
public:
    // `reserve`: the expected size of the text, so that it is not moved while it grows.
    explicit JsonText(std::size_t reserve = 0);
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's key; within one object keys must come in ascending byte order.
    void key(std::string_view name);

    void text(std::string_view value);
    void whole(std::uint64_t value);
    void signed_whole(std::int64_t value);
    // A value that is not finite is written as null.
    void reading(double value);
    void truth(bool value);
    void null();
    // A value already written as sorted compact JSON.
    void raw(std::string_view written);
    // A tree, with the members of every object sorted while writing.
    void tree(const nlohmann::ordered_json& value);

    std::string_view written() const { return { m_out.data(), m_used }; }
    std::string take() &&;

private:
    // Room for `count` more bytes at the end of the text; returns where they go.
    char* room(std::size_t count)
    {
        if (m_out.size() - m_used < count)
            grow(count);
        return m_out.data() + m_used;
    }
    void put(char c) { *room(1) = c, ++m_used; }
    void put(std::string_view bytes)
    {
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        m_used += bytes.size();
    }
    void grow(std::size_t count);
    void before_value()
    {
        if (!m_fresh)
            put(',');
        m_fresh = false;
    }
    template <class Integer> void put_integer(Integer value);
    void put_reading(double value);
    void tree_value(const nlohmann::ordered_json& value);
    void escaped(std::string_view value);
    // Through the library's own serializer, for what this writer does not write itself.
    void dumped(const nlohmann::ordered_json& value);

    // m_out[0, m_used) is the text; the rest is room to grow into.
    std::string m_out;
    std::size_t m_used = 0;
    bool m_fresh = true; // nothing written yet in the current container, or just a key
#ifndef NDEBUG
    std::vector<std::string> m_last_keys;
#endif
};

} // namespace stallwick::ffi
