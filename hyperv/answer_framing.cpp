#include "hyperv/answer_framing.hpp"

#include "platform/text.hpp"

namespace stallwick::hyperv {

void append_error_output(std::string& tail, std::string_view text)
{
    if (text.size() >= k_error_tail_bound) {
        tail.clear();
        text.remove_prefix(text.size() - k_error_tail_bound);
    } else if (tail.size() + text.size() > k_error_tail_bound) {
        tail.erase(0, tail.size() + text.size() - k_error_tail_bound);
    }
    tail += text;
    // Continuation bytes at the start belong to a character that was cut.
    std::size_t cut = 0;
    while (cut < tail.size() && cut < 3 && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80)
        ++cut;
    tail.erase(0, cut);
}

std::string_view cleaned_line(std::string_view line)
{
    while (line.starts_with("\xEF\xBB\xBF"))
        line.remove_prefix(3);
    return text::trim_end_unicode_space(line);
}

void OutputLines::add(std::string_view bytes)
{
    // Handed-out lines are dropped only once they are most of the buffer, so that taking
    // many short lines does not move the rest each time.
    if (m_start > 0 && m_start >= m_bytes.size() / 2) {
        m_bytes.erase(0, m_start);
        m_start = 0;
    }
    m_bytes.append(bytes);
}

std::optional<std::string> OutputLines::next()
{
    const auto end = m_bytes.find('\n', m_start + m_searched);
    if (end == std::string::npos) {
        m_searched = m_bytes.size() - m_start;
        return std::nullopt;
    }
    std::string line = m_bytes.substr(m_start, end + 1 - m_start);
    m_start = end + 1;
    m_searched = 0;
    if (m_start == m_bytes.size()) {
        m_bytes.clear();
        m_start = 0;
    }
    return line;
}

void OutputLines::clear()
{
    m_bytes.clear();
    m_start = 0;
    m_searched = 0;
}

AnswerCollector::AnswerCollector(std::string mark_line)
    : m_mark(std::move(mark_line))
{
}

bool AnswerCollector::take(std::string_view line)
{
    const auto clean = cleaned_line(line);
    if (clean == m_mark)
        return true;
    if (clean.starts_with("SWMARK:")) {
        m_answer.clear();
        m_last_line = 0;
        return false;
    }
    m_last_line = m_answer.size();
    m_answer += line;
    return false;
}

std::string AnswerCollector::answer() &&
{
    if (is_end_line(std::string_view(m_answer).substr(m_last_line)))
        m_answer.resize(m_last_line);
    return std::move(m_answer);
}

bool is_end_line(std::string_view line)
{
    return cleaned_line(line) == "SWEND";
}

} // namespace stallwick::hyperv
