#include "hyperv/answer_framing.hpp"

#include "platform/text.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

namespace stallwick::hyperv {

namespace {

constexpr std::string_view k_error_element = "<S S=\"Error\">";
constexpr std::string_view k_document_end = "</Objs>";

bool is_clixml_line(std::string_view line)
{
    return line.find("<Objs") != std::string_view::npos || line.find(k_document_end) != std::string_view::npos
        || line.find("<S S=\"") != std::string_view::npos || line.find("<Obj S=\"") != std::string_view::npos;
}

// The number the digits spell in `base`, when they are all its digits and at most `most` of them.
std::optional<char32_t> number_of(std::string_view digits, int base, std::size_t most)
{
    if (digits.empty() || digits.size() > most)
        return std::nullopt;
    std::uint32_t value = 0;
    const char* const first = digits.data();
    const char* const last = first + digits.size();
    const auto [stop, error] = std::from_chars(first, last, value, base);
    if (error != std::errc {} || stop != last)
        return std::nullopt;
    return static_cast<char32_t>(value);
}

// The character an XML reference ("lt", "#233", "#xE9") stands for.
std::optional<char32_t> reference_value(std::string_view name)
{
    if (name == "lt")
        return U'<';
    if (name == "gt")
        return U'>';
    if (name == "amp")
        return U'&';
    if (name == "quot")
        return U'"';
    if (name == "apos")
        return U'\'';
    if (name.starts_with("#x") || name.starts_with("#X"))
        return number_of(name.substr(2), 16, 6);
    if (name.starts_with('#'))
        return number_of(name.substr(1), 10, 7);
    return std::nullopt;
}

// Where the XML references of a string were read.
enum class References { read_by_pugixml, unread };

// The UTF-16 surrogate pugixml writes for a reference to one ("&#xD83D;"): ED A0..BF 80..BF.
std::optional<char32_t> written_surrogate(std::string_view text, std::size_t at)
{
    if (at + 3 > text.size() || static_cast<unsigned char>(text[at]) != 0xED)
        return std::nullopt;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (second < 0xA0 || second > 0xBF || third < 0x80 || third > 0xBF)
        return std::nullopt;
    return static_cast<char32_t>(0xD000 + ((second & 0x3F) << 6) + (third & 0x3F));
}

// The text of a CLIXML string: the UTF-16 units PowerShell writes as "_xHHHH_" (a pair of
// surrogates for a character past U+FFFF; one alone is U+FFFD) and, where no XML reader read
// them, XML references. Of pugixml's own characters, a surrogate pairs as a unit does, and
// what is no character (a reference past U+10FFFF) becomes U+FFFD.
std::string clixml_string(std::string_view text, References references)
{
    std::string out;
    std::optional<char32_t> high; // a first surrogate waiting for its second
    const auto put = [&](char32_t c) {
        if (high) {
            if (c >= 0xDC00 && c <= 0xDFFF) {
                text::append_utf8(out, 0x10000 + ((*high - 0xD800) << 10) + (c - 0xDC00));
                high.reset();
                return;
            }
            text::append_utf8(out, 0xFFFD);
            high.reset();
        }
        if (c >= 0xD800 && c <= 0xDBFF)
            high = c;
        else if ((c >= 0xDC00 && c <= 0xDFFF) || c > 0x10FFFF || c == 0)
            text::append_utf8(out, 0xFFFD);
        else
            text::append_utf8(out, c);
    };
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with("_x") && at + 7 <= text.size() && text[at + 6] == '_') {
            if (const auto unit = number_of(text.substr(at + 2, 4), 16, 6)) {
                put(*unit);
                at += 7;
                continue;
            }
        }
        if (references == References::unread && text[at] == '&') {
            const auto end = text.find(';', at);
            if (end != std::string_view::npos && end - at <= 10) {
                if (const auto value = reference_value(text.substr(at + 1, end - at - 1))) {
                    put(*value);
                    at = end + 1;
                    continue;
                }
            }
        }
        std::size_t length = 1;
        if (references == References::read_by_pugixml) {
            if (const auto unit = written_surrogate(text, at)) {
                put(*unit);
                at += 3;
                continue;
            }
            const auto point = text::decode_utf8(text, at);
            if (!point) {
                put(0xFFFD);
                at += point.error().length;
                continue;
            }
            length = point->length;
        }
        if (high) {
            text::append_utf8(out, 0xFFFD);
            high.reset();
        }
        out.append(text.substr(at, length));
        at += length;
    }
    if (high)
        text::append_utf8(out, 0xFFFD);
    return out;
}

// What the <S S="Error"> elements of a whole document hold, one after the other; none when
// the line holds no whole document that pugixml reads.
std::optional<std::string> whole_document_errors(std::string_view line)
{
    const auto open = line.find("<Objs");
    const auto close = line.rfind(k_document_end);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    const auto document = line.substr(open, close + k_document_end.size() - open);
    pugi::xml_document tree;
    // The text as it stands: a "\r" stays (no line end is made of it), and so does a record
    // of white space alone.
    const auto parsed = tree.load_buffer(document.data(), document.size(),
        pugi::parse_minimal | pugi::parse_escapes | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (!parsed)
        return std::nullopt;
    std::string records;
    for (const auto objects : tree.children("Objs")) {
        for (const auto element : objects.children("S")) {
            if (std::string_view(element.attribute("S").value()) == "Error")
                records += clixml_string(element.child_value(), References::read_by_pugixml);
        }
    }
    return records;
}

// What the <S S="Error"> elements of one CLIXML line hold, one after the other. The error
// output is kept to its last 8 KiB, so a line may begin inside the document or end inside an
// element: no XML reader takes such a line, and its elements are found by their text here.
std::string error_records(std::string_view line)
{
    if (auto whole = whole_document_errors(line))
        return std::move(*whole);
    std::string records;
    for (auto at = line.find(k_error_element); at != std::string_view::npos; at = line.find(k_error_element, at)) {
        const auto from = at + k_error_element.size();
        const auto close = line.find("</S>", from);
        if (close == std::string_view::npos)
            break;
        records += clixml_string(line.substr(from, close - from), References::unread);
        at = close + 4;
    }
    return records;
}

// Where the message of a record ends: "At line:1 char:5" (or a script's path for "line"), the
// lines of the command that start with "+", and the category lines ("    + CategoryInfo").
bool is_position_line(std::string_view trimmed)
{
    return trimmed.starts_with("At ") && trimmed.find(" char:") != std::string_view::npos;
}

bool is_detail_line(std::string_view trimmed)
{
    return trimmed.starts_with("+ CategoryInfo") || trimmed.starts_with("+ FullyQualifiedErrorId");
}

bool holds_a_word(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return text::is_ascii_alnum(c) || (c & 0x80) != 0; });
}

// The message lines of error records as PowerShell formats them. A line without a word ends
// the line before it: a system message's own line end puts the closing quote around it on a
// line of its own.
void add_messages(std::vector<std::string>& lines, std::string_view records)
{
    const std::size_t first = lines.size();
    std::string held; // a message line cut at the output's width, waiting for the rest
    bool in_details = false;
    const auto flush = [&] {
        const auto message = text::trim_unicode_space(held);
        if (!message.empty())
            lines.emplace_back(message);
        held.clear();
    };
    while (!records.empty()) {
        const auto end = records.find('\n');
        auto line = records.substr(0, end);
        records.remove_prefix(end == std::string_view::npos ? records.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const auto trimmed = text::trim_unicode_space(line);
        if (trimmed.empty()) {
            flush();
            in_details = false;
            continue;
        }
        if (is_position_line(trimmed) || is_detail_line(trimmed) || (in_details && trimmed.starts_with('+'))) {
            flush();
            in_details = true;
            continue;
        }
        in_details = false;
        if (held.empty() && lines.size() > first && !holds_a_word(trimmed)) {
            lines.back() += trimmed;
            continue;
        }
        held += line;
        if (!line.ends_with(' '))
            flush();
    }
    flush();
}

} // namespace

std::string readable_error_output(std::string_view tail)
{
    std::vector<std::string> lines;
    bool clixml = false;
    for (std::string_view rest = tail; !rest.empty();) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (text::trim_ascii_space(line) == "#< CLIXML") {
            clixml = true;
        } else if (is_clixml_line(line)) {
            clixml = true;
            add_messages(lines, error_records(line));
            // PowerShell ends its document without a line end, so what ssh says next (a lost
            // connection) follows on the same line.
            if (const auto close = line.rfind(k_document_end); close != std::string_view::npos) {
                const auto after = line.substr(close + k_document_end.size());
                if (!text::trim_ascii_space(after).empty())
                    lines.emplace_back(after);
            }
        } else {
            lines.emplace_back(line);
        }
    }
    if (!clixml)
        return std::string(tail);
    std::string readable;
    for (const auto& line : lines)
        readable += line + "\n";
    return readable;
}

void append_error_output(std::string& tail, std::string_view text)
{
    if (text.size() >= k_error_tail_bound) {
        tail.clear();
        text.remove_prefix(text.size() - k_error_tail_bound);
    } else if (tail.size() + text.size() > k_error_tail_bound) {
        tail.erase(0, tail.size() + text.size() - k_error_tail_bound);
    }
    tail += text;
    // A cut inside a character moves on to the next one: up to 3 bytes where no character
    // starts belong to the one that was cut.
    std::size_t cut = 0;
    while (cut < tail.size() && cut < 3 && text::utf8_sequence_length(tail, cut) == 0)
        ++cut;
    tail.erase(0, cut);
}

std::string ErrorOutputDecoder::decode(std::string_view bytes)
{
    m_held.append(bytes);
    const std::size_t whole = m_held.size() - text::utf8_cut_short_length(m_held);
    auto decoded = text::utf8_lossy(std::string_view(m_held).substr(0, whole));
    m_held.erase(0, whole);
    return decoded;
}

std::string ErrorOutputDecoder::finish()
{
    auto rest = text::utf8_lossy(m_held);
    m_held.clear();
    return rest;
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
        m_has_result = false;
        m_end.reset();
        return false;
    }
    if (m_has_result && !m_end && clean == "SWEND")
        m_end = m_answer.size();
    if (clean.starts_with("SWJSON:") || clean.starts_with("SWERR:"))
        m_has_result = true;
    m_last_line = m_answer.size();
    m_answer += line;
    return false;
}

std::string AnswerCollector::answer() &&
{
    if (m_end)
        m_answer.resize(*m_end);
    else if (is_end_line(std::string_view(m_answer).substr(m_last_line)))
        m_answer.resize(m_last_line);
    return std::move(m_answer);
}

bool is_end_line(std::string_view line)
{
    return cleaned_line(line) == "SWEND";
}

} // namespace stallwick::hyperv
