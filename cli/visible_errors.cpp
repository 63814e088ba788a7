/*
 * Collects written bytes in one held string, then escapes them line by line and writes the result
 * to the target. No put area is set, so characters arrive through overflow or xsputn, and both
 * hand over through pass.
 */
#include "cli/visible_errors.hpp"

#include "cli/table.hpp"
#include "platform/text.hpp"

#include <cstddef>
#include <string_view>

namespace stallwick::cli {

VisibleErrors::~VisibleErrors()
{
    const std::lock_guard lock(m_lock);
    (void)pass(true);
    (void)m_target->pubsync();
}

std::streambuf::int_type VisibleErrors::overflow(int_type c)
{
    // Must come before the lock: sync() takes m_lock itself, and a std::mutex cannot be locked
    // twice by one thread.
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

// Callers hold m_lock.
bool VisibleErrors::pass(bool all)
{
    const std::size_t kept = all ? 0 : text::utf8_cut_short_length(m_held);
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
    // Only after the loop, since ready points into m_held; the text goes even if the write below
    // fails, so it is never written twice.
    m_held.erase(0, ready.size());
    const auto size = static_cast<std::streamsize>(shown.size());
    return m_target->sputn(shown.data(), size) == size;
}

} // namespace stallwick::cli
