/*
 * Builds the text of a mail message and reads mailboxes written as a bare address or as a name
 * with the address in angle brackets. mail_message_text joins the header fields, a blank line and
 * the body. Names, subjects and message ids pass through header_safe_text before they enter a
 * header, so a line break in them cannot start another field. What plain ASCII cannot carry
 * becomes base64 encoded words in headers and quoted-printable in the body.
 */
#include "core/mail_text.hpp"

#include "platform/base64.hpp"
#include "platform/text.hpp"

#include <array>
#include <ctime>

namespace stallwick::core {

namespace {

// RFC 5322 asks for lines of at most 78 characters; 998 is the hard limit.
constexpr std::size_t k_fold_width = 78;
// is_plain_body holds body lines to this, not counting their line ends; one longer line sends the
// whole body to quoted-printable.
constexpr std::size_t k_line_limit = 998;
// A part between spaces longer than this could not be folded under the limit.
constexpr std::size_t k_longest_word = 900;
// 39 bytes give 52 base64 characters: "=?UTF-8?B?" + 52 + "?=" is 64, well under 75.
constexpr std::size_t k_encoded_word_bytes = 39;
// Longer ASCII display names are written as encoded words, which can be folded.
constexpr std::size_t k_longest_quoted_name = 200;
// The longest path SMTP takes is 256 octets with its angle brackets.
constexpr std::size_t k_longest_address = 254;

using text::is_ascii_alnum;

// atext of RFC 5322.
bool is_atext(char c)
{
    constexpr std::string_view k_extra = "!#$%&'*+-/=?^_`{|}~";
    return is_ascii_alnum(c) || k_extra.find(c) != std::string_view::npos;
}

// Looks at single bytes, so those from 0x80 up pass and UTF-8 names get through. A tab counts as a
// control character.
bool has_control_character(std::string_view text)
{
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

// Looks at code points, and so also catches the controls U+0080 to U+009F and the line and
// paragraph separators, which a byte test would miss.
bool is_header_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

// A dot-atom: atext runs between single dots, none empty.
bool is_dot_atom(std::string_view text)
{
    // With dots at the ends refused here, the loop only has to find two in a row, as in "a..b".
    if (text.empty() || text.front() == '.' || text.back() == '.')
        return false;
    char previous = 0;
    for (char c : text) {
        if (c == '.' && previous == '.')
            return false;
        if (c != '.' && !is_atext(c))
            return false;
        previous = c;
    }
    return true;
}

// Accepts a non-empty literal in square brackets, or labels of letters, digits and hyphens between
// single dots. One label alone, such as localhost, is enough.
bool is_domain(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        std::string_view inside = text.substr(1, text.size() - 2);
        if (inside.empty())
            return false;
        for (char c : inside) {
            if (c == '[' || c == ']' || c == '\\' || c <= ' ' || c > '~')
                return false;
        }
        return true;
    }
    if (text.empty() || text.front() == '.' || text.back() == '.')
        return false;
    // Counts the characters of the current label; zero means a label is just starting, where
    // neither a dot nor a hyphen may stand.
    std::size_t label = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.') {
            if (label == 0 || text[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        if (!is_ascii_alnum(c) && c != '-')
            return false;
        if (c == '-' && label == 0)
            return false;
        ++label;
    }
    // The hyphen test in the loop runs at a dot, and the last label has none after it, so "a.b-"
    // is caught here.
    return text.back() != '-';
}

// A quoted string starting at `at` (which holds '"'): its end (one past the
// closing quote) and its unescaped content, or none.
std::optional<std::pair<std::size_t, std::string>> read_quoted(std::string_view text, std::size_t at)
{
    std::string content;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        char c = text[i];
        // The backslash is dropped and the next character kept whatever it is, so an escaped quote
        // does not end the string. A backslash at the very end escapes nothing and fails.
        if (c == '\\') {
            if (i + 1 >= text.size())
                return std::nullopt;
            content.push_back(text[++i]);
            continue;
        }
        if (c == '"')
            return std::pair { i + 1, std::move(content) };
        content.push_back(c);
    }
    return std::nullopt;
}

// The result is the trimmed text with its quotes and escapes still in place, ready to be written
// into a header again.
std::optional<std::string> read_address(std::string_view text)
{
    text = text::trim_unicode_space(text);
    if (text.empty() || text.size() > k_longest_address || !is_printable_ascii(text))
        return std::nullopt;
    std::size_t at_sign = 0;
    // A quoted local part may itself contain '@', so the separator has to be the character right
    // after the closing quote.
    if (text.front() == '"') {
        auto quoted = read_quoted(text, 0);
        if (!quoted || quoted->first >= text.size() || text[quoted->first] != '@')
            return std::nullopt;
        at_sign = quoted->first;
    } else {
        // With several '@' signs the earlier ones fall into the local part, where is_dot_atom
        // refuses them.
        at_sign = text.rfind('@');
        if (at_sign == std::string_view::npos || !is_dot_atom(text.substr(0, at_sign)))
            return std::nullopt;
    }
    if (!is_domain(text.substr(at_sign + 1)))
        return std::nullopt;
    return std::string(text);
}

// A display name: words that are quoted strings, or runs of atext, dots and
// bytes of non-ASCII UTF-8; joined by single spaces.
std::optional<std::string> read_display_name(std::string_view text)
{
    text = text::trim_unicode_space(text);
    std::string name;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        // Words are joined by one space however many stood between them, and even when they touch:
        // Ann"Lee" gives Ann Lee.
        if (!name.empty())
            name.push_back(' ');
        if (text[i] == '"') {
            auto quoted = read_quoted(text, i);
            if (!quoted)
                return std::nullopt;
            name += quoted->second;
            i = quoted->first;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '"') {
            char c = text[i];
            // Characters such as commas and parentheses are accepted only inside quotes: Lee, Ann
            // fails here, while "Lee, Ann" passes.
            if (!is_atext(c) && c != '.' && static_cast<unsigned char>(c) < 0x80)
                return std::nullopt;
            ++i;
        }
        name.append(text.substr(start, i - start));
    }
    // Bytes from 0x80 up were let through one by one, so whether they form whole characters is
    // settled here, for quoted words too.
    if (!text::is_valid_utf8(name))
        return std::nullopt;
    return name;
}

// UTF-8 text as base64 encoded words, each holding whole characters.
std::vector<std::string> encoded_words(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size()) {
            std::size_t length = text::utf8_sequence_length(text, end);
            // A malformed byte counts as one; with a length of 0 this loop would never advance.
            if (length == 0)
                length = 1;
            // Stops before the character that would not fit: of two-byte characters 19 go into a
            // word, 38 bytes, and the twentieth starts the next one.
            if (end + length - at > k_encoded_word_bytes)
                break;
            end += length;
        }
        words.push_back("=?UTF-8?B?" + platform::base64_encode(text.substr(at, end - at)) + "?=");
        at = end;
    }
    return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view between)
{
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += between;
        out += part;
    }
    return out;
}

// "Name: value\r\n", folded before spaces so lines stay within k_fold_width
// where the parts between spaces allow.
std::string folded_field(std::string_view name, std::string_view value)
{
    std::string out(name);
    out += ':';
    std::size_t line = out.size();
    std::size_t at = 0;
    bool first = true;
    // The test of first gives an empty value one pass, so the space after the colon is still
    // written.
    while (at < value.size() || first) {
        // One part: a space (except before the first) and the text up to the next space.
        std::size_t end = value.find(' ', at + (first ? 0 : 1));
        if (end == std::string_view::npos)
            end = value.size();
        std::string_view part = value.substr(at, end - at);
        if (first) {
            out += ' ';
            ++line;
        } else if (line + part.size() > k_fold_width && line > name.size() + 2) {
            // The part keeps its leading space, which marks the new line as a continuation. For
            // Subject the line must already be longer than 9, the length of "Subject: ", so a
            // value that starts with a space cannot leave the name alone on its line. Two full
            // encoded words always split: 9 + 64 is 73, and 65 more would pass 78.
            out += "\r\n";
            line = 0;
        }
        out += part;
        line += part.size();
        at = end;
        first = false;
    }
    out += "\r\n";
    return out;
}

// Finds a run of more than 900 characters with no space to fold at. header_field then switches to
// encoded words, which bring spaces of their own.
bool has_long_word(std::string_view value)
{
    std::size_t run = 0;
    for (char c : value) {
        run = c == ' ' ? 0 : run + 1;
        if (run > k_longest_word)
            return true;
    }
    return false;
}

// Decides whether the body can travel as 7bit: ASCII with tabs, lines ended by LF or CRLF, and at
// most 998 characters in each.
bool is_plain_body(std::string_view body)
{
    std::size_t line = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        auto byte = static_cast<unsigned char>(body[i]);
        if (byte == '\r') {
            // A CR is accepted only as half of a CRLF. A lone one makes the body quoted-printable,
            // where it is written as =0D.
            if (i + 1 >= body.size() || body[i + 1] != '\n')
                return false;
            continue;
        }
        if (byte == '\n') {
            line = 0;
            continue;
        }
        if ((byte < 0x20 && byte != '\t') || byte >= 0x7f)
            return false;
        if (++line > k_line_limit)
            return false;
    }
    return true;
}

// The body's lines with CRLF ends, the last one ended too.
std::string crlf_lines(std::string_view body)
{
    std::string out;
    out.reserve(body.size() + 16);
    for (std::size_t i = 0; i < body.size(); ++i) {
        // The CR is skipped and the LF after it writes the pair, so CRLF and plain LF input come
        // out alike.
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')
            continue;
        if (body[i] == '\n') {
            out += "\r\n";
            continue;
        }
        out.push_back(body[i]);
    }
    // An empty body becomes one empty line, while a body that already ends in a newline gets no
    // second one.
    if (!out.ends_with("\r\n"))
        out += "\r\n";
    return out;
}

} // namespace

// Bytes from 0x80 up fail whether char is signed or not: they are either negative, below the
// space, or above '~'. Empty text passes.
bool is_printable_ascii(std::string_view text)
{
    for (char c : text) {
        if (c < ' ' || c > '~')
            return false;
    }
    return true;
}

std::optional<Mailbox> read_mailbox(std::string_view text)
{
    text = text::trim_unicode_space(text);
    if (text.empty() || has_control_character(text))
        return std::nullopt;
    // A closing bracket at the end is what marks the form with a name; anything else must be an
    // address as a whole.
    if (text.back() != '>') {
        auto address = read_address(text);
        if (!address)
            return std::nullopt;
        return Mailbox { "", std::move(*address) };
    }
    // The '<' that opens the address is the last one outside quoted strings.
    std::optional<std::size_t> open;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '"') {
            auto quoted = read_quoted(text, i);
            if (!quoted)
                return std::nullopt;
            // The position is one past the closing quote, and the loop's own increment takes i
            // there. Skipping the string keeps a '<' inside a quoted name from being taken for the
            // opening one.
            i = quoted->first - 1;
            continue;
        }
        if (text[i] == '<')
            open = i;
    }
    if (!open)
        return std::nullopt;
    // Both brackets are left out: in "N <u@h>" the size is 7 and open is 2, so 7 - 2 - 2 gives the
    // 3 characters u@h.
    auto address = read_address(text.substr(*open + 1, text.size() - *open - 2));
    auto name = read_display_name(text.substr(0, *open));
    if (!address || !name)
        return std::nullopt;
    return Mailbox { std::move(*name), std::move(*address) };
}

std::string header_safe_text(std::string_view text)
{
    const std::string valid = text::utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t at = 0; at < valid.size();) {
        const auto decoded = text::decode_utf8(valid, at); // well-formed: utf8_lossy made it so
        // Each control character becomes one space, so a CRLF inside a subject turns into two
        // spaces.
        if (is_header_control(decoded->value))
            out.push_back(' ');
        else
            out.append(valid, at, decoded->length);
        at += decoded->length;
    }
    return out;
}

std::string header_field(std::string_view name, std::string_view value)
{
    // Cleaning comes before the tests below, so a stray control character alone does not force
    // base64.
    const std::string safe = header_safe_text(value);
    // "=?" could be read back as the start of an encoded word.
    const bool plain = is_printable_ascii(safe) && safe.find("=?") == std::string::npos && !has_long_word(safe);
    if (plain)
        return folded_field(name, safe);
    // Mail readers drop the white space between neighbouring encoded words, so these spaces give
    // folded_field places to break without showing in the decoded text.
    return folded_field(name, join(encoded_words(safe), " "));
}

std::string mailbox_text(const Mailbox& mailbox)
{
    const std::string name = header_safe_text(mailbox.name);
    if (name.empty())
        return mailbox.address;
    if (is_printable_ascii(name) && name.size() <= k_longest_quoted_name && name.find("=?") == std::string::npos) {
        std::string quoted = "\"";
        for (char c : name) {
            // Escaping the quote and the backslash lets read_quoted give the same name back.
            if (c == '"' || c == '\\')
                quoted.push_back('\\');
            quoted.push_back(c);
        }
        return quoted + "\" <" + mailbox.address + ">";
    }
    return join(encoded_words(name), " ") + " <" + mailbox.address + ">";
}

std::string mail_date_text(std::int64_t unix_seconds)
{
    // The mail format fixes these English names, whereas strftime would follow the program's
    // locale.
    static constexpr std::array<const char*, 7> k_days { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr std::array<const char*, 12> k_months { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
        "Sep", "Oct", "Nov", "Dec" };
    std::time_t time = static_cast<std::time_t>(unix_seconds);
    std::tm parts {};
    // gmtime_r fails when the year does not fit its field; the epoch then keeps the Date field
    // well formed.
    if (gmtime_r(&time, &parts) == nullptr)
        return "Thu, 01 Jan 1970 00:00:00 +0000";
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", k_days[parts.tm_wday % 7], parts.tm_mday,
        k_months[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string quoted_printable(std::string_view body)
{
    constexpr char k_hex[] = "0123456789ABCDEF";
    // Encoded lines end with a soft break "=" at column 76 at the latest.
    constexpr std::size_t k_width = 75;
    std::string out;
    std::string line;
    // A hard end is a line end of the text itself; a soft one leaves a trailing "=", which the
    // decoder removes together with the break.
    auto end_line = [&](bool hard) {
        out += line;
        out += hard ? "\r\n" : "=\r\n";
        line.clear();
    };
    auto put = [&](std::string_view part) {
        // Each part is a single character or a whole escape, so an escape is never split: with 73
        // characters on the line, "=3D" would make 76 and moves to the next.
        if (line.size() + part.size() > k_width)
            end_line(false);
        line += part;
    };
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        bool last = end == std::string_view::npos;
        if (last)
            end = body.size();
        std::string_view text = body.substr(start, end - start);
        // Only a CR before an LF belongs to the line end; one that closes the body without an LF
        // is kept and encoded.
        if (!last && text.ends_with('\r'))
            text.remove_suffix(1);
        // After a final newline nothing is left, and going on would add a blank line. Blank lines
        // within the body are not last and are kept.
        if (last && text.empty())
            break;
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto byte = static_cast<unsigned char>(text[i]);
            bool at_end = i + 1 == text.size();
            // A space or tab at the end of a line is encoded, as mail systems may strip it there:
            // "a " becomes a=20. The equals sign itself becomes =3D.
            bool literal = (byte >= 33 && byte <= 126 && byte != '=') || ((byte == ' ' || byte == '\t') && !at_end);
            if (literal) {
                put(std::string_view(&text[i], 1));
            } else {
                const char encoded[3] = { '=', k_hex[byte >> 4], k_hex[byte & 0x0f] };
                put(std::string_view(encoded, 3));
            }
        }
        end_line(true);
        if (last)
            break;
        start = end + 1;
    }
    return out;
}

std::string mail_message_text(const MailMessage& message)
{
    std::vector<std::string> recipients;
    recipients.reserve(message.to.size());
    for (const auto& mailbox : message.to)
        recipients.push_back(mailbox_text(mailbox));

    const std::string body = text::utf8_lossy(message.body);
    // This one answer picks the charset, the transfer encoding and the body's form below, which
    // must agree for the message to be readable.
    const bool plain = is_plain_body(body);

    std::string out;
    out += "Date: " + mail_date_text(message.date) + "\r\n";
    // folded_field is used directly because mailbox_text has already encoded the name;
    // header_field would see its "=?" and encode the address as well.
    out += folded_field("From", mailbox_text(message.from));
    out += folded_field("To", join(recipients, ", "));
    out += header_field("Subject", message.subject);
    out += "Message-ID: <" + header_safe_text(message.message_id) + ">\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += plain ? "Content-Type: text/plain; charset=us-ascii\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
    out += plain ? "Content-Transfer-Encoding: 7bit\r\n" : "Content-Transfer-Encoding: quoted-printable\r\n";
    out += "\r\n";
    out += plain ? crlf_lines(body) : quoted_printable(body);
    return out;
}

} // namespace stallwick::core
