#include "hyperv/answer_framing.hpp"

#include "platform/text.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace stallwick::hyperv {

namespace {

constexpr std::string_view k_clixml_marker = "#< CLIXML";
constexpr std::string_view k_error_element = "<S S=\"Error\">";
constexpr std::string_view k_document_start = "<Objs";
constexpr std::string_view k_document_end = "</Objs>";
constexpr std::string_view k_string_end = "</S>";

// A line that begins a document, as PowerShell writes one after its "#< CLIXML" line.
bool is_document_line(std::string_view line)
{
    while (line.starts_with("\xEF\xBB\xBF"))
        line.remove_prefix(3);
    return text::trim_ascii_space(line).starts_with(k_document_start);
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

// A character XML allows in a document; surrogates aside, which pair as UTF-16 units do.
bool is_xml_character(char32_t c)
{
    if (c < 0x20)
        return c == U'\t' || c == U'\n' || c == U'\r';
    return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// The character an XML reference ("lt", "#233", "#xE9") stands for; U+FFFD for a number that
// is no character XML allows ("#0").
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
    std::optional<char32_t> number;
    if (name.starts_with("#x") || name.starts_with("#X"))
        number = number_of(name.substr(2), 16, 6);
    else if (name.starts_with('#'))
        number = number_of(name.substr(1), 10, 7);
    if (number && !is_xml_character(*number) && !(*number >= 0xD800 && *number <= 0xDFFF))
        return U'\uFFFD';
    return number;
}

// The text of a CLIXML string as it stands in the document: the UTF-16 units PowerShell
// writes as "_xHHHH_" (a pair of surrogates for a character past U+FFFF; one alone is
// U+FFFD) and XML references, which pair alike.
std::string clixml_string(std::string_view text)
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
        if (text[at] == '&') {
            const auto end = text.find(';', at);
            if (end != std::string_view::npos && end - at <= 10) {
                if (const auto value = reference_value(text.substr(at + 1, end - at - 1))) {
                    put(*value);
                    at = end + 1;
                    continue;
                }
            }
        }
        if (high) {
            text::append_utf8(out, 0xFFFD);
            high.reset();
        }
        out += text[at];
        ++at;
    }
    if (high)
        text::append_utf8(out, 0xFFFD);
    return out;
}

// True when `piece` could stand in a "_xHHHH_" unit from its place `from` on.
bool fits_unit(std::string_view piece, std::size_t from)
{
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const std::size_t place = from + i;
        const char c = piece[i];
        const bool fits = place == 0 || place == 6 ? c == '_' : place == 1 ? c == 'x' : text::is_ascii_hex_digit(c);
        if (!fits)
            return false;
    }
    return true;
}

// How many bytes at the start of `text` are the rest of a "_xHHHH_" unit whose start was cut
// off; 0 for none.
std::size_t cut_unit_rest_length(std::string_view text)
{
    if (text.size() >= 7 && fits_unit(text.substr(0, 7), 0))
        return 0; // a whole unit
    for (std::size_t length = std::min<std::size_t>(6, text.size()); length > 0; --length) {
        if (fits_unit(text.substr(0, length), 7 - length))
            return length;
    }
    return 0;
}

// How many bytes at the end of `text` are the start of a "_xHHHH_" unit whose rest was cut
// off; 0 for none. Whole units are stepped over, so that the last "_" of one is not taken for
// the start of the next.
std::size_t cut_unit_start_length(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t left = text.size() - at;
        if (left >= 7 && fits_unit(text.substr(at, 7), 0)) {
            at += 7;
            continue;
        }
        if (left < 7 && fits_unit(text.substr(at), 0))
            return left;
        ++at;
    }
    return 0;
}

// The strings of a document's error records as they stand, read by pugixml into `tree`
// (which holds them); none when it does not read the document.
std::optional<std::vector<std::string_view>> whole_document_strings(std::string_view document, pugi::xml_document& tree)
{
    // References are read with PowerShell's own units (clixml_string), whole document or cut
    // alike. A "\r" stays (no line end is made of it), and so does a string of white space.
    const auto parsed = tree.load_buffer(
        document.data(), document.size(), pugi::parse_minimal | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (!parsed)
        return std::nullopt;
    std::vector<std::string_view> strings;
    for (const auto objects : tree.children("Objs")) {
        for (const auto element : objects.children("S")) {
            if (std::string_view(element.attribute("S").value()) == "Error")
                strings.emplace_back(element.child_value());
        }
    }
    return strings;
}

// Where a piece of a CLIXML line was cut: its start, its end, both or neither.
struct Cuts {
    bool start = false;
    bool end = false;
};

// A piece the tail cut at its start may begin inside an error record's string (or inside the
// tag that opens it): that string's rest, once a "_xHHHH_" unit cut in two is left out. It is
// taken for an error record's when the element after it is another error record or the
// document's end, as PowerShell writes a record's lines one after another; none otherwise.
std::optional<std::string_view> cut_string_rest(std::string_view piece)
{
    const auto tag = piece.find('<');
    auto rest = piece.substr(0, tag);
    if (const auto inside = rest.find('>'); inside != std::string_view::npos) {
        if (!std::string_view(k_error_element).substr(0, k_error_element.size() - 1).ends_with(rest.substr(0, inside)))
            return std::nullopt;
        rest.remove_prefix(inside + 1);
    }
    if (tag != std::string_view::npos) {
        const auto after = piece.substr(tag);
        if (!after.starts_with(k_string_end))
            return std::nullopt;
        const auto next = after.substr(k_string_end.size());
        if (!next.empty() && !next.starts_with(k_error_element) && !next.starts_with(k_document_end))
            return std::nullopt;
    }
    rest.remove_prefix(cut_unit_rest_length(rest));
    return rest;
}

// The tail's first line may begin inside a document (the tail's cut). It does when it holds
// what only a document holds: an error record, an object, markup closed right before the
// document's end, or the end of an error record's string as PowerShell writes it (followed by
// the next record, the document's end or nothing). A line of text that merely holds a tag's
// words ("unexpected token </S> in expression") is text.
bool is_cut_document_line(std::string_view line)
{
    if (line.find(k_error_element) != std::string_view::npos || line.find("<Obj S=\"") != std::string_view::npos
        || line.find("></Objs>") != std::string_view::npos)
        return true;
    return line.find(k_string_end) != std::string_view::npos && cut_string_rest(line).has_value();
}

// The strings of a piece's error records, found by their text: no XML reader takes a piece cut
// at either end. A string cut short at the end gives the text it has.
std::vector<std::string_view> cut_document_strings(std::string_view piece, Cuts cuts)
{
    std::vector<std::string_view> strings;
    if (cuts.start) {
        if (const auto rest = cut_string_rest(piece))
            strings.push_back(*rest);
    }
    for (auto at = piece.find(k_error_element); at != std::string_view::npos; at = piece.find(k_error_element, at)) {
        const auto from = at + k_error_element.size();
        const auto close = piece.find('<', from);
        auto string = piece.substr(from, close == std::string_view::npos ? std::string_view::npos : close - from);
        if (close == std::string_view::npos && cuts.end) {
            string.remove_suffix(cut_unit_start_length(string));
            // A reference cut short: "&", then no more than its name.
            if (const auto amp = string.rfind('&'); amp != std::string_view::npos && string.size() - amp <= 10
                && string.find(';', amp) == std::string_view::npos)
                string = string.substr(0, amp);
        }
        strings.push_back(string);
        at = from + string.size();
    }
    return strings;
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
// line of its own. A first line whose start was cut off is no message when what follows it
// tells that it was a position or category line: a line of the command or a category line
// ("+ ..."), or the blank line that ends a record.
void add_messages(std::vector<std::string>& lines, std::string_view records, bool first_line_cut)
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
    const auto next_line = [](std::string_view rest) {
        auto line = rest.substr(0, rest.find('\n'));
        return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    };
    while (!records.empty()) {
        const auto end = records.find('\n');
        auto line = records.substr(0, end);
        records.remove_prefix(end == std::string_view::npos ? records.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (std::exchange(first_line_cut, false)) {
            const auto next = next_line(records);
            const auto trimmed_next = text::trim_unicode_space(next);
            if (trimmed_next.starts_with('+') || (!next.empty() && trimmed_next.empty())) {
                in_details = true;
                continue;
            }
        }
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

// The messages of one document's error records, or of the piece of it that a line holds.
void add_document(std::vector<std::string>& lines, std::string_view piece, Cuts cuts)
{
    pugi::xml_document tree;
    std::optional<std::vector<std::string_view>> strings;
    if (!cuts.start && !cuts.end)
        strings = whole_document_strings(piece, tree);
    bool first_cut = false;
    if (!strings) {
        strings = cut_document_strings(piece, cuts);
        first_cut = cuts.start && cut_string_rest(piece).has_value();
    }
    std::string records;
    for (const auto string : *strings)
        records += clixml_string(string);
    add_messages(lines, records, first_cut);
}

// What ssh or another program wrote on a CLIXML line outside its documents: PowerShell ends
// its document without a line end, so what ssh says next (a lost connection) follows on it.
void add_words(std::vector<std::string>& lines, std::string_view words)
{
    if (!text::trim_ascii_space(words).empty())
        lines.emplace_back(words);
}

// What stands between or after the documents of a line. Markup there (an element outside any
// document) is read as a piece of a document, up to its last closing tag (to the line's end
// when an element after that is cut short); words after it are words.
void add_outside_documents(std::vector<std::string>& lines, std::string_view outside)
{
    if (!text::trim_ascii_space(outside).starts_with('<')) {
        add_words(lines, outside);
        return;
    }
    std::size_t end = outside.size();
    if (const auto close = outside.rfind("</"); close != std::string_view::npos) {
        if (const auto tag_end = outside.find('>', close); tag_end != std::string_view::npos)
            end = tag_end + 1;
    }
    if (outside.find('<', end) != std::string_view::npos)
        end = outside.size();
    add_document(lines, outside.substr(0, end), Cuts { .end = true });
    add_words(lines, outside.substr(end));
}

// The messages of a CLIXML line, document by document, and the words between and after
// them. The line may begin inside a document (the tail's cut) and end inside one (a process
// that ended as it wrote): both pieces are read as far as they go, and nothing of a document
// is shown as markup.
void add_clixml_line(std::vector<std::string>& lines, std::string_view line)
{
    const auto first_start = line.find(k_document_start);
    const auto first_end = line.find(k_document_end);
    std::size_t at = 0;
    if (first_start == std::string_view::npos && first_end == std::string_view::npos) {
        add_document(lines, line, Cuts { .start = true, .end = true });
        return;
    }
    if (first_end < first_start) {
        at = first_end + k_document_end.size();
        add_document(lines, line.substr(0, at), Cuts { .start = true });
    }
    for (;;) {
        const auto start = line.find(k_document_start, at);
        if (start == std::string_view::npos)
            break;
        add_outside_documents(lines, line.substr(at, start - at));
        const auto end = line.find(k_document_end, start);
        if (end == std::string_view::npos) {
            add_document(lines, line.substr(start), Cuts { .end = true });
            return;
        }
        at = end + k_document_end.size();
        add_document(lines, line.substr(start, at - start), Cuts {});
    }
    add_outside_documents(lines, line.substr(at));
}

// The line at the start of `rest`, taken off it with its line end.
std::string_view take_line(std::string_view& rest)
{
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

} // namespace

std::string readable_error_output(std::string_view tail)
{
    std::vector<std::string> lines;
    bool clixml = false;
    for (std::string_view rest = tail; !rest.empty();) {
        const bool first = rest.data() == tail.data();
        const auto line = take_line(rest);
        // The tail may begin inside the line that comes before a document.
        auto ahead = rest;
        const bool marker_rest
            = first && k_clixml_marker.ends_with(text::trim_ascii_space(line)) && is_document_line(take_line(ahead));
        if (marker_rest || text::trim_ascii_space(line) == k_clixml_marker) {
            clixml = true;
        } else if (is_document_line(line) || (first && is_cut_document_line(line))) {
            clixml = true;
            add_clixml_line(lines, line);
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
