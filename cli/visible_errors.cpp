#include "cli/visible_errors.hpp"

#include "cli/table.hpp"

#include <cstddef>
#include <string_view>

namespace stallwick::cli {

namespace {

// How many bytes at the end of `text` begin a UTF-8 character that is not complete yet.
std::size_t incomplete_tail(std::string_view text)
{
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xc0) == 0x80)
            continue; // a continuation byte: look further back for its lead
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        return length > back && byte < 0xf8 ? back : 0;
    }
    return 0;
}

} // namespace

VisibleErrors::~VisibleErrors()
{
    const std::lock_guard lock(m_lock);
    (void)pass(true);
    (void)m_target->pubsync();
}

std::streambuf::int_type VisibleErrors::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    const std::lock_guard lock(m_lock);
    m_held.push_back(traits_type::to_char_type(c));
    if (traits_type::to_char_type(c) == '\n' && !pass(false))
        return traits_type::eof();
    return c;
}

std::streamsize VisibleErrors::xsputn(const char* text, std::streamsize count)
{
    const std::lock_guard lock(m_lock);
    m_held.append(text, static_cast<std::size_t>(count));
    if (!pass(false))
        return 0;
    return count;
}

int VisibleErrors::sync()
{
    const std::lock_guard lock(m_lock);
    if (!pass(false))
        return -1;
    return m_target->pubsync();
}

bool VisibleErrors::pass(bool all)
{
    const std::size_t kept = all ? 0 : incomplete_tail(m_held);
    const std::string_view ready(m_held.data(), m_held.size() - kept);
    std::string shown;
    for (std::size_t at = 0; at < ready.size();) {
        const auto end = ready.find('\n', at);
        const auto line = ready.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        shown += visible_text(line);
        if (end == std::string_view::npos)
            break;
        shown += '\n';
        at = end + 1;
    }
    m_held.erase(0, ready.size());
    const auto size = static_cast<std::streamsize>(shown.size());
    return m_target->sputn(shown.data(), size) == size;
}

} // namespace stallwick::cli
